#pragma once

// Ids of the engine messages that EngineService::PostEngineMessage queues for the host's
// message callback. The numbers are what hosts match on, so they never change; docs/messages.md
// gives each one's text.

namespace vexqorm {

enum EngineMessageId : int {
    // Progress and facts.
    kEngineMsgHelpSupportId = 100,
    kEngineMsgConnectTraceId = 102,
    kEngineMsgPublishTraceId = 103,
    kEngineMsgSubscribeTraceId = 104,
    kEngineMsgStatistics = 105,
    kEngineMsgKeyFetch = 106,
    kEngineMsgStreamOpened = 120,
    kEngineMsgConnectionDestroyed = 121,
    kEngineMsgSfuAddress = 122,
    kEngineMsgPublishSent = 124,
    kEngineMsgSubscribeSent = 125,
    kEngineMsgSubscribedStream = 126,
    kEngineMsgPublishAccepted = 127,
    kEngineMsgFirstDatagram = 132,
    kEngineMsgFirstVideoFrame = 135,
    kEngineMsgAudioOutputStarted = 136,
    kEngineMsgPublishedVideo = 137,
    kEngineMsgPublishedAudio = 138,
    kEngineMsgPublishStatistics = 141,
    kEngineMsgSubscribeStatistics = 142,
    kEngineMsgVideoFrozen = 151,
    kEngineMsgAudioFrozen = 152,
    kEngineMsgSendDelay = 153,
    kEngineMsgPlayDelay = 154,

    // Requests to the publishing host.
    kEngineMsgKeyFrameRequest = 201,
    kEngineMsgFullIntraRequest = 202,
    kEngineMsgVideoTargetRate = 221,

    // Results, warnings and failures.
    kEngineMsgSfuAddressRefused = 20001,
    kEngineMsgForbidden = 20002,
    kEngineMsgConnected = 20009,
    kEngineMsgConnectFailed = 20010,
    kEngineMsgSubscribeFailed = 20012,
    // Connect answered 404, or a subscribe reply without a track.
    kEngineMsgNotFound = 20013,
    kEngineMsgVideoOnly = 20014,
    kEngineMsgAudioOnly = 20015,
    kEngineMsgPublishFailed = 20030,
    kEngineMsgPublishNoTrack = 20031,
    kEngineMsgHighLoss = 20050,
    kEngineMsgLowLoss = 20051,
    kEngineMsgStreamSilent = 20052,
    kEngineMsgStreamRecovered = 20053,
    // Connect answered 405, or the server stopped the published stream.
    kEngineMsgStreamStopped = 20054,
    kEngineMsgConnectionLost = 20055,
    kEngineMsgRefused611 = 20057,
    kEngineMsgDecryptBacklog = 20058,
    kEngineMsgAddressChanged = 20059,

    // From here on the ids stay inside the library.
    kEngineMsgFirstInternal = 30000,
    kEngineMsgConnectResent = 30001,
};

}  // namespace vexqorm
