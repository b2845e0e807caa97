/*
 * Checks how command-line words turn into program options, scripted replies and impairments, or
 * into a one-line error. A helper builds an argv the way main would receive it and passes on the
 * parser's result, so the tests can list bare words.
 */
#include "testsfu/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace testsfu {
namespace {

// Taken by value because argv points into these strings, which must stay writable and alive during
// the call. The program name goes in first, since inserting it later could move the strings.
ParseResult Parse(std::vector<std::string> words, ProgramOptions* out, std::string* error) {
    words.insert(words.begin(), "vexnet-testsfu");
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    // Matches main's convention: argv ends in a null pointer that argc does not count.
    argv.push_back(nullptr);
    return ParseCommandLine(static_cast<int>(words.size()), argv.data(), out, error);
}

TEST(CommandLineTest, RefusesWhatItDoesNotKnowWithOneLine) {
    // The expected text only has to start the message. A flag such as --silent takes no following
    // word, so "connect" is left over as a stray argument.
    const struct {
        std::vector<std::string> words;
        const char* error;
    } cases[] = {
        {{"--foo", "connect"}, "unknown option --foo"},
        {{"-x"}, "unknown option -x"},
        {{"--port"}, "missing value for --port"},
        {{"--silent=1"}, "option --silent takes no value"},
        {{"--port=70000"}, "bad value for --port: 70000"},
        {{"--code", "nokind=404"}, "bad value for --code: nokind=404"},
        {{"--impair", "sideways=loss=0.1"}, "bad value for --impair"},
        {{"--silent", "connect"}, "unexpected argument connect"},
        {{"--impair", "to-client=loss=0.1", "--impair=to-client=delay=5"},
         "--impair given twice for to-client"},
    };
    for (const auto& c : cases) {
        // Fresh for each case, so impairments from one cannot count as repeats in another.
        ProgramOptions out;
        std::string error;
        EXPECT_EQ(ParseResult::kError, Parse(c.words, &out, &error)) << c.error;
        EXPECT_EQ(0u, error.find(c.error)) << error;
        EXPECT_EQ(std::string::npos, error.find('\n')) << error;
    }
}

TEST(CommandLineTest, ValuesTakeBothFormsAndDirectionsCombine) {
    ProgramOptions out;
    std::string error;
    // "404@20,200" scripts two replies, the first being 404 after 20 ms. The two to-client
    // impairments do not clash, because one is limited to client port 4000.
    ASSERT_EQ(
        ParseResult::kRun,
        Parse({"--port=5000", "--duration", "3", "--code", "connect=404@20,200", "--silent",
               "--token=subscribe=abc", "--echo-ssrcs", "--impair", "to-client=loss=0.5",
               "--impair=to-server=delay=7", "--impair", "to-client@4000=dup=0.2", "--no-stats"},
              &out, &error))
        << error;
    EXPECT_EQ(5000, out.options.port);
    EXPECT_EQ(3, out.duration);
    EXPECT_TRUE(out.silent);
    EXPECT_FALSE(out.stats);
    ASSERT_EQ(2u, out.scripts[kCon].replies.size());
    EXPECT_EQ(404, *out.scripts[kCon].replies[0].code);
    EXPECT_EQ(20, out.scripts[kCon].replies[0].delay_ms);
    EXPECT_EQ("abc", out.scripts[kSub].token);
    EXPECT_TRUE(out.scripts[kPub].echo_ssrcs);
    // Impairments keep the order of the command line.
    ASSERT_EQ(3u, out.impairments.size());
    EXPECT_EQ(0.5, out.impairments[0].config.loss);
    EXPECT_EQ(Direction::kToServer, out.impairments[1].direction);
    EXPECT_EQ(7, out.impairments[1].config.delay_ms);
    ASSERT_TRUE(out.impairments[2].client);
    EXPECT_EQ(4000, out.impairments[2].client->port);

    // Version and help have results of their own, so a caller can tell them from kRun.
    EXPECT_EQ(ParseResult::kVersion, Parse({"--version"}, &out, &error));
    EXPECT_EQ(ParseResult::kHelp, Parse({"-h"}, &out, &error));
    EXPECT_EQ(ParseResult::kHelp, Parse({"--help"}, &out, &error));
}

}  // namespace
}  // namespace testsfu
