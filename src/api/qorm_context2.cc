#include "vexnet/qorm_context2.h"

#include <condition_variable>
#include <cstdio>
#include <cstring>

#include "api/qorm_context1.h"
#include "api/vex_net_internal.h"
#include "base/engine_service.h"
#include "media/frames/stream_frame.h"
#include "osal/osal.h"
#include "osal/thread_annotations.h"
#include "signalling/settings.h"

// Which context runs and how many calls are inside it. The lock is never held while the
// context works: its threads call the host's callbacks, which may call the facade while a call
// here waits for those threads.
struct QormContext2::Calls {
    osal::mutex lock;
    std::condition_variable_any left;
    int inside VEX_GUARDED_BY(lock) = 0;
    // The round robin of the frame reads is one reader's.
    osal::mutex reading;
};

// One call into the running context, counted while it lasts; null without a context.
class QormContext2::Call {
public:
    explicit Call(QormContext2& facade) : mCalls(*facade.mCalls), mContext(nullptr) {
        osal::lock_guard<osal::mutex> g(mCalls.lock);
        mContext = facade.mContext.get();
        if (mContext != nullptr) {
            ++mCalls.inside;
        }
    }
    ~Call() {
        if (mContext == nullptr) {
            return;
        }
        {
            osal::lock_guard<osal::mutex> g(mCalls.lock);
            --mCalls.inside;
        }
        mCalls.left.notify_all();
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    QormContext1* get() const { return mContext; }
    QormContext1* operator->() const { return mContext; }

private:
    Calls& mCalls;
    QormContext1* mContext;
};

QormContext2::QormContext2(const char* name) : mCalls(new Calls()) {
    if (name != nullptr) {
        size_t n = strlen(name);
        mName.reset(new char[n + 1]);
        memcpy(mName.get(), name, n + 1);
    }
}

QormContext2::~QormContext2() {
    if (mContext) {
        printf("ASSERT FAIL %s:%d\n", __FILE__, __LINE__);
        Stop();
    }
}

void QormContext2::Start(const char*, const char* url, net_log_callback_t log, void* logOpaque,
                         net_message_callback_t handler, void* handlerOpaque, bool autoReconnect) {
    // Held while the context is made and started, which joins nothing and calls the host only
    // once the lock is released (a line logged under it waits for that).
    osal::lock_guard<osal::mutex> g(mCalls->lock);
    if (mContext) {
        return;
    }
    vexqorm::CdnSettings settings;
    settings.mAutoReconnect = autoReconnect;
    settings.mSfuOverride = false;
    mContext.reset(new QormContext1(mName ? mName.get() : ""));
    mContext->SetMsgHandler(handler, handlerOpaque);
    mContext->SetLogFunc(true, log, logOpaque, false, false, false,
                         vexqorm::EngineService::kLogInfo);
    vexqorm::EngineService::MyPrintf(mContext.get(), vexqorm::EngineService::kLogInfo,
                                     "Net sdk version %s\n", kVexNetVersionText);
    mContext->Start(url, settings);
}

void QormContext2::Stop() {
    std::unique_ptr<QormContext1> context;
    {
        osal::unique_lock<osal::mutex> g(mCalls->lock);
        if (!mContext) {
            return;
        }
        // Calls that come from now on find no context; those inside it end first.
        context = std::move(mContext);
        while (mCalls->inside > 0) {
            mCalls->left.wait(g);
        }
    }
    vexqorm::EngineService::MyPrintf(context.get(), vexqorm::EngineService::kLogInfo,
                                     "Stop and delete net sdk stack\n");
    context->Stop();
    context.reset();
}

uint32_t QormContext2::AddLocalParticipant(const char* url) {
    Call c(*this);
    return c.get() != nullptr ? c->AddLocalParticipant(url) : 0;
}

uint32_t QormContext2::AddRemoteParticipant(const char* url) {
    Call c(*this);
    return c.get() != nullptr ? c->AddRemoteParticipant(url) : 0;
}

int32_t QormContext2::GetUserCount() {
    Call c(*this);
    return c.get() != nullptr ? c->GetUserCount() : 0;
}

void QormContext2::Publish(bool audio, bool video) {
    Call c(*this);
    if (c.get() != nullptr) {
        c->Publish(audio, video);
    }
}

void QormContext2::Subscribe(uint32_t uid, bool audio, bool video) {
    Call c(*this);
    if (c.get() != nullptr) {
        c->Subscribe(uid, audio, video);
    }
}

Plexa::StreamFrameBase* QormContext2::GetOneFrame() {
    Call c(*this);
    if (c.get() == nullptr) {
        return nullptr;
    }
    osal::lock_guard<osal::mutex> g(mCalls->reading);
    return c->GetFrameRoundRobin();
}

void QormContext2::SendOneFrame(Plexa::StreamFrameBase* frame) {
    Call c(*this);
    if (c.get() != nullptr) {
        c->SendFrame(frame);
    } else {
        delete frame;
    }
}
