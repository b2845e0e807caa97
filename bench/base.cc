#include <benchmark/benchmark.h>

#include "base/database.h"
#include "base/engine_messages.h"
#include "base/engine_service.h"
#include "base/store_handle.h"

namespace {

int DropMessage(void*, int, void*, int64_t) { return 0; }

// Producer cost of one engine message; the output thread drains the queue meanwhile.
void BM_PostEngineMessage(benchmark::State& state) {
    vexqorm::EngineServiceContext ctx("bench");
    ctx.SetMsgHandler(&DropMessage, nullptr);
    for (auto _ : state) {
        vexqorm::EngineService::PostEngineMessage(&ctx, vexqorm::kEngineMsgStatistics,
                                                  "participant", 11, "rtt:35,loss:0,br:1200");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PostEngineMessage);

Plexa::DatabaseManager* g_store = nullptr;

// One lock, counter update and unlock of the shared counter table per iteration.
void BM_StoreLockUpdateUnlock(benchmark::State& state) {
    if (state.thread_index() == 0) {
        g_store = new Plexa::DatabaseManager();
        db_create(g_store, 0);
    }
    for (auto _ : state) {
        Plexa::StoreHandle(g_store, 0, Plexa::StoreHandle::kCounters).Add("packets", 1);
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        delete g_store;
        g_store = nullptr;
    }
}
BENCHMARK(BM_StoreLockUpdateUnlock)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace
