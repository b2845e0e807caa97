// Command records: invoke ids, duplicates and the configuration copy.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "signalling/commands.h"

namespace {

// Checks the command records that a caller fills in and then copies through Duplicate. The
// constructor cuts the invoke id to 16 characters, sets the command id and leaves the sequence
// empty. Duplicate returns a heap object that the caller owns as a base pointer, so each test puts
// it in a unique_ptr and casts down to reach the fields of the concrete type. Audio configuration
// bytes have their own bounded copy, which is tested through plain assignment.
TEST(SigCmdParam, InvokeIdIsCutToSixteenCharacters) {
    vexqorm::SigCmdStopParam longer("0123456789ABCDEFGHIJ");
    EXPECT_STREQ("0123456789ABCDEF", longer.mInvokeId.c_str());
    vexqorm::SigCmdStopParam exact("0123456789ABCDEF");
    EXPECT_STREQ("0123456789ABCDEF", exact.mInvokeId.c_str());
    EXPECT_STREQ("", exact.mSeq.c_str());
    EXPECT_EQ(vexqorm::kSigCmdStop, exact.mCmdId);
}

TEST(SigCmdParam, PublishDuplicateCopiesConfigAndSequence) {
    vexqorm::SigCmdPublishParam pub("00000001");
    pub.mSeq = "7";
    pub.mUrl = "rtmp://u";
    pub.mAudioTrackCount = 1;
    pub.mAudioTracks[0].mMsid = "a";
    pub.mAudioTracks[0].mConfigLen = 5;
    const uint8_t config[5] = {0x17, 0x80, 0x5D, 0xC0, 0x08};
    std::memcpy(pub.mAudioTracks[0].mConfig, config, 5);
    // mVideoTrackCount is not raised here, so finding this text in the copy shows that slots past
    // the count are copied too.
    pub.mVideoTracks[3].mMsid = "beyond the count";
    std::unique_ptr<vexqorm::SigCmdParam> copy(pub.Duplicate());
    auto* p = dynamic_cast<vexqorm::SigCmdPublishParam*>(copy.get());
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(vexqorm::kSigCmdPublish, p->mCmdId);
    EXPECT_STREQ("7", p->mSeq.c_str());
    EXPECT_STREQ("rtmp://u", p->mUrl.c_str());
    EXPECT_EQ(0, std::memcmp(config, p->mAudioTracks[0].mConfig, 5));
    EXPECT_STREQ("beyond the count", p->mVideoTracks[3].mMsid.c_str());
    // Slot 1 was never written, so the copy shows the defaults of a track: codec 10 and 5
    // channels.
    EXPECT_EQ(10, p->mAudioTracks[1].mCodec);
    EXPECT_EQ(5, p->mAudioTracks[1].mChannels);
}

TEST(SigCmdParam, ConfigCopyNeverRunsPastItsBuffer) {
    vexqorm::SigCmdPublishParam::AudioTrackParam source;
    // The length claims 1000 bytes, more than mConfig holds. The copy must be bounded by the
    // buffer and not by this field, yet still reach byte 27.
    source.mConfigLen = 1000;
    std::memset(source.mConfig, 0xAB, sizeof(source.mConfig));
    vexqorm::SigCmdPublishParam::AudioTrackParam target;
    target = source;
    EXPECT_EQ(0xAB, target.mConfig[27]);
    // A negative length copies no bytes: target keeps 0xAB from the previous assignment although
    // source now starts with 0x01. The length itself is still taken over, as the -3 below shows.
    source.mConfigLen = -3;
    source.mConfig[0] = 0x01;
    target = source;
    EXPECT_EQ(0xAB, target.mConfig[0]);
    // Assigning a record to itself through an alias must leave it unchanged.
    const vexqorm::SigCmdPublishParam::AudioTrackParam& same = target;
    target = same;
    EXPECT_EQ(-3, target.mConfigLen);
}

TEST(SigCmdParam, DisconnectDuplicateKeepsOnlyTheInvokeId) {
    vexqorm::SigCmdDisconnParam disc("0");
    // Set only to show that it is lost: unlike the publish record, a duplicated disconnect starts
    // with an empty sequence.
    disc.mSeq = "4";
    std::unique_ptr<vexqorm::SigCmdParam> copy(disc.Duplicate());
    EXPECT_EQ(vexqorm::kSigCmdDisconnect, copy->mCmdId);
    EXPECT_STREQ("0", copy->mInvokeId.c_str());
    EXPECT_STREQ("", copy->mSeq.c_str());
}

TEST(SigCmdParam, OtherDuplicatesCopyEveryField) {
    vexqorm::SigCmdSubscribeParam sub("0000000B");
    sub.mTrackMode = 0;
    sub.mVideoTrackCount = 1;
    sub.mVideoTracks[0].mMsid = "v";
    std::unique_ptr<vexqorm::SigCmdParam> sub_copy(sub.Duplicate());
    auto* s = dynamic_cast<vexqorm::SigCmdSubscribeParam*>(sub_copy.get());
    ASSERT_NE(nullptr, s);
    // The value 0 was set explicitly above, so the copy must carry it over.
    EXPECT_EQ(0, s->mTrackMode);
    EXPECT_EQ(1, s->mVideoTrackCount);
    EXPECT_STREQ("v", s->mVideoTracks[0].mMsid.c_str());

    // The update record has its own command array, where an entry pairs a command number with a
    // msid; both must reach the copy.
    vexqorm::SigCmdSubscribeUpdateParam update("0000000B");
    EXPECT_EQ(0, update.mMsidCmdCount);
    update.mMsidCmdCount = 1;
    update.mMsidCmds[0].mCmd = 1;
    update.mMsidCmds[0].mMsid = "gone";
    std::unique_ptr<vexqorm::SigCmdParam> up_copy(update.Duplicate());
    auto* u = dynamic_cast<vexqorm::SigCmdSubscribeUpdateParam*>(up_copy.get());
    ASSERT_NE(nullptr, u);
    EXPECT_EQ(1, u->mMsidCmds[0].mCmd);
    EXPECT_STREQ("gone", u->mMsidCmds[0].mMsid.c_str());

    vexqorm::SigCmdConnParam conn("0");
    conn.mUrl = "rtmp://c";
    std::unique_ptr<vexqorm::SigCmdParam> conn_copy(conn.Duplicate());
    EXPECT_STREQ("rtmp://c",
                 dynamic_cast<vexqorm::SigCmdConnParam*>(conn_copy.get())->mUrl.c_str());
}

}  // namespace
