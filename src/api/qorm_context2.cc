#include "vexnet/qorm_context2.h"

#include <cstdio>
#include <cstring>

#include "api/qorm_context1.h"
#include "api/vex_net_internal.h"
#include "base/engine_service.h"
#include "media/frames/stream_frame.h"
#include "osal/osal.h"
#include "signalling/settings.h"

using Guard = osal::lock_guard<osal::recursive_mutex>;

QormContext2::QormContext2(const char* name) : mLock(new osal::recursive_mutex()) {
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
    Guard g(*mLock);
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
    Guard g(*mLock);
    if (!mContext) {
        return;
    }
    vexqorm::EngineService::MyPrintf(mContext.get(), vexqorm::EngineService::kLogInfo,
                                     "Stop and delete net sdk stack\n");
    mContext->Stop();
    mContext.reset();
}

uint32_t QormContext2::AddLocalParticipant(const char* url) {
    Guard g(*mLock);
    return mContext ? mContext->AddLocalParticipant(url) : 0;
}

uint32_t QormContext2::AddRemoteParticipant(const char* url) {
    Guard g(*mLock);
    return mContext ? mContext->AddRemoteParticipant(url) : 0;
}

int32_t QormContext2::GetUserCount() {
    Guard g(*mLock);
    return mContext ? mContext->GetUserCount() : 0;
}

void QormContext2::Publish(bool audio, bool video) {
    Guard g(*mLock);
    if (mContext) {
        mContext->Publish(audio, video);
    }
}

void QormContext2::Subscribe(uint32_t uid, bool audio, bool video) {
    Guard g(*mLock);
    if (mContext) {
        mContext->Subscribe(uid, audio, video);
    }
}

Plexa::StreamFrameBase* QormContext2::GetOneFrame() {
    Guard g(*mLock);
    return mContext ? mContext->GetFrameRoundRobin() : nullptr;
}

void QormContext2::SendOneFrame(Plexa::StreamFrameBase* frame) {
    Guard g(*mLock);
    if (mContext) {
        mContext->SendFrame(frame);
    } else {
        delete frame;
    }
}
