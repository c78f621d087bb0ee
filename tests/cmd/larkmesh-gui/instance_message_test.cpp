/*
 * Tests the pieces of the GUI instance channel: JSON encoding and decoding of GUIControlEvent,
 * finding where the first JSON value in a buffer ends, checking and taking the activation token
 * from the environment, and naming the channel. Decoding is expected to change only the members
 * present in the JSON, and to leave the record exactly as it was on any error. The scanner reports
 * the end offset of the first value, so back-to-back messages in one buffer can be split. Taking
 * the token clears both environment variables, so a second call returns an empty string.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "cmd/larkmesh-gui/instance_channel.h"

namespace lm::cmd::larkmesh_gui {
namespace {

using namespace std::string_view_literals;

// Focus and Invoked appear in every encoding, in that order, written as null when unset; a default
// event encodes both as null.
TEST(GUIControlEventTest, Encode) {
  struct Case {
    GUIControlEvent ev;
    std::string json;
  };
  const Case cases[] = {
      {{}, R"({"Focus":null,"Invoked":null})"},
      {{.Focus = std::nullopt, .Invoked = true}, R"({"Focus":null,"Invoked":true})"},
      {{.Focus = true, .Invoked = false}, R"({"Focus":true,"Invoked":false})"},
      // A token is written only when there is one.
      {{.Focus = std::nullopt, .Invoked = true, .ActivationToken = "launch-7_TIME42"},
       R"({"Focus":null,"Invoked":true,"ActivationToken":"launch-7_TIME42"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(*base::Marshal(c.ev), c.json);
}

// Each case starts from `before`, so the table shows what survives: an absent key keeps the old
// value, an explicit null clears it, a repeated key ends with its last value, unknown keys with
// nested values are skipped, and a whole-document null changes nothing.
TEST(GUIControlEventTest, DecodeOverwritesOnlyPresentMembers) {
  struct Case {
    std::string json;
    GUIControlEvent before, after;
  };
  // The baseline for cases that must show members left in place.
  const GUIControlEvent both{.Focus = true, .Invoked = true};
  const Case cases[] = {
      {R"({"Focus":null,"Invoked":true})", {}, {.Focus = std::nullopt, .Invoked = true}},
      {R"({"Invoked":null})", both, {.Focus = true, .Invoked = std::nullopt}},
      {R"({"Focus":false})", both, {.Focus = false, .Invoked = true}},
      {R"({})", both, both},
      {"null", both, both},
      {R"( {"Other": [1, {"x": 2}], "Invoked": false} )", both, {.Focus = true, .Invoked = false}},
      {R"({"Invoked":true,"Invoked":false})", {}, {.Focus = std::nullopt, .Invoked = false}},
      // Names match exactly, else ignoring case.
      {R"({"invoked":true,"FOCUS":false})", {}, {.Focus = false, .Invoked = true}},
      // The activation token; a message written before there was one
      // leaves it as it was.
      {R"({"Focus":null,"Invoked":true,"ActivationToken":"abc_TIME9"})",
       {},
       {.Focus = std::nullopt, .Invoked = true, .ActivationToken = "abc_TIME9"}},
      {R"({"Focus":null,"Invoked":true})",
       {.Focus = true, .Invoked = false, .ActivationToken = "kept"},
       {.Focus = std::nullopt, .Invoked = true, .ActivationToken = "kept"}},
      {R"({"activationtoken":null})",
       {.Focus = true, .Invoked = true, .ActivationToken = "gone"},
       both},
  };
  for (const Case& c : cases) {
    // Decoding into a copy keeps each case's `before` intact.
    GUIControlEvent ev = c.before;
    base::Error err = DecodeGUIControlEvent(c.json, ev);
    EXPECT_FALSE(err) << c.json << ": " << err.Text();
    EXPECT_EQ(ev, c.after) << c.json;
  }
}

// Every input here must be rejected: not JSON, truncated, a wrong type for a member (number or
// string for a boolean, number or array for the token), or a top-level value that is neither an
// object nor null. The record must still equal `both` afterwards, so a member read before the bad
// one, such as Focus:false ahead of "yes", is not applied either.
TEST(GUIControlEventTest, DecodeErrorsLeaveRecordAlone) {
  const GUIControlEvent both{.Focus = true, .Invoked = true};
  for (std::string json :
       {"", "hello", "{", R"({"Invoked":1})", R"({"Focus":false,"Invoked":"yes"})", "[]", "true",
        "3", R"("text")", R"({"Invoked":true)", R"({"Invoked":true,"ActivationToken":7})",
        R"({"ActivationToken":["a"]})"}) {
    GUIControlEvent ev = both;
    // A base::Error converts to true when it holds an error.
    EXPECT_TRUE(DecodeGUIControlEvent(json, ev)) << json;
    EXPECT_EQ(ev, both) << json;
  }
}

// ScanFirstValue reports kEmpty for whitespace only, kMore when the value may go on, and kComplete
// with the end offset. For example, {"Invoked":true} is 16 bytes, so it ends at 16 whether a
// newline or a second object follows. Quotes, braces and brackets inside strings, escaped quotes
// included, do not count, so {"a":"}{\"]"} ends at 13. A bare literal that reaches the end of the
// buffer is kMore unless eof is set; "  null" then ends at 6, counting the two spaces. A truncated
// object stays kMore even at eof. Non-JSON still completes: "hello" at 5, "  <html>" at 3 (just
// past '<'), "}" at 1.
TEST(ScanFirstValueTest, Table) {
  struct Case {
    std::string buf;
    bool eof;
    ValueScan::Status status;
    size_t end;
  };
  const Case cases[] = {
      {"", false, ValueScan::kEmpty, 0},
      {" \n\t", true, ValueScan::kEmpty, 0},
      {R"({"Invoked":true})"
       "\n",
       false, ValueScan::kComplete, 16},
      {R"({"Invoked":true}{"Invoked":false})", false, ValueScan::kComplete, 16},
      {R"({"a":"}{\"]"})"
       "rest",
       false, ValueScan::kComplete, 13},
      {R"({"a":[1,{"b":2}]})", false, ValueScan::kComplete, 17},
      {R"({"Invoked":tr)", false, ValueScan::kMore, 0},
      {R"({"Invoked":tr)", true, ValueScan::kMore, 0},
      {R"("str\"ing" x)", false, ValueScan::kComplete, 10},
      {"  null", false, ValueScan::kMore, 0},
      {"  null", true, ValueScan::kComplete, 6},
      {"null\n", false, ValueScan::kComplete, 4},
      {"12.5e3,", false, ValueScan::kComplete, 6},
      {"hello", true, ValueScan::kComplete, 5},
      {"  <html>", false, ValueScan::kComplete, 3},
      {"}", false, ValueScan::kComplete, 1},
  };
  for (const Case& c : cases) {
    ValueScan got = ScanFirstValue(c.buf, c.eof);
    EXPECT_EQ(got.status, c.status) << c.buf;
    // The offset is pinned down only for complete values.
    if (c.status == ValueScan::kComplete) {
      EXPECT_EQ(got.end, c.end) << c.buf;
    }
  }
}

// Accepted tokens are 1 to 512 bytes and may hold slashes, hyphens and underscores; spaces, line
// breaks, tabs, NUL and non-ASCII bytes such as a UTF-8 é are refused.
TEST(ActivationTokenTest, WhatCountsAsAToken) {
  for (std::string_view good : {"a", "gnome-shell/Larkmesh/1234-0-host_TIME5678",
                                "0123456789abcdef0123456789abcdef"}) {
    EXPECT_TRUE(IsActivationToken(good)) << good;
  }
  // The sv literals keep the embedded NUL, which a plain C string would end at.
  for (std::string_view bad : {""sv, "two words"sv, "line\nbreak"sv, "tab\t"sv, "nul\0x"sv, "caf\xc3\xa9"sv}) {
    EXPECT_FALSE(IsActivationToken(bad)) << bad;
  }
  EXPECT_TRUE(IsActivationToken(std::string(512, 'x')));
  EXPECT_FALSE(IsActivationToken(std::string(513, 'x')));
}

// XDG_ACTIVATION_TOKEN wins; DESKTOP_STARTUP_ID is used when the first is unset, empty, or fails
// IsActivationToken ("bad token" holds a space). Both variables are removed whichever one was
// used, and with neither set the result is empty.
TEST(ActivationTokenTest, TakenFromTheEnvironmentOnce) {
  struct Case {
    const char* wayland;  // XDG_ACTIVATION_TOKEN, null: unset
    const char* x11;      // DESKTOP_STARTUP_ID, null: unset
    std::string want;
  };
  const Case cases[] = {
      {"wl-token", "x11_TIME1", "wl-token"},
      {nullptr, "x11_TIME1", "x11_TIME1"},
      {"", "x11_TIME1", "x11_TIME1"},
      {"bad token", "x11_TIME1", "x11_TIME1"},
      {"wl-token", nullptr, "wl-token"},
      {nullptr, nullptr, ""},
  };
  // Both variables are cleared before each case, so one case cannot feed the next.
  for (const Case& c : cases) {
    ::unsetenv("XDG_ACTIVATION_TOKEN");
    ::unsetenv("DESKTOP_STARTUP_ID");
    if (c.wayland) ::setenv("XDG_ACTIVATION_TOKEN", c.wayland, 1);
    if (c.x11) ::setenv("DESKTOP_STARTUP_ID", c.x11, 1);
    EXPECT_EQ(TakeActivationToken(), c.want);
    // Gone, so that processes started later do not use it again.
    EXPECT_EQ(std::getenv("XDG_ACTIVATION_TOKEN"), nullptr);
    EXPECT_EQ(std::getenv("DESKTOP_STARTUP_ID"), nullptr);
    EXPECT_EQ(TakeActivationToken(), "");
  }
}

// The process number is appended in decimal with no padding.
TEST(ChannelNameTest, Format) {
  EXPECT_EQ(ChannelName(4242), "larkmesh-main-event-4242");
  EXPECT_EQ(ChannelName(1), "larkmesh-main-event-1");
}

}  // namespace
}  // namespace lm::cmd::larkmesh_gui
