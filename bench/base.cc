#include <benchmark/benchmark.h>

#include "base/database.h"
#include "base/engine_service.h"

namespace {

int DropMessage(void*, int, void*, int64_t) { return 0; }

// Producer cost of one engine message; the output thread drains the queue meanwhile.
void BM_PostEngineMessage(benchmark::State& state) {
    vexqorm::EngineServiceContext ctx("bench");
    ctx.SetMsgHandler(&DropMessage, nullptr);
    for (auto _ : state) {
        vexqorm::EngineService::PostEngineMessage(&ctx, 105, "participant", 11,
                                                  "rtt:35,loss:0,br:1200");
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
        void* h = db_lock(g_store, 0, false);
        db_counter_inc(g_store, h, "packets", 1);
        db_unlock(g_store, h);
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        delete g_store;
        g_store = nullptr;
    }
}
BENCHMARK(BM_StoreLockUpdateUnlock)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace
