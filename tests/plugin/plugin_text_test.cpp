// The plugin's plain functions: argument checks, the blocked-applications
// member, the status list, the tick's reading of failed status requests, and
// the platform-thread task queue, and the order in which the session workers
// reach the engine.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/config/comments.h"
#include "engine/config/config_meta.h"
#include "plugin/flutter_vless_plugin.h"
#include "plugin/plugin_text.h"
#include "plugin/ui_task_queue.h"

using flutter::EncodableList;
using flutter::EncodableMap;
using flutter::EncodableValue;
using namespace morvane::plugin;

namespace {

EncodableValue Map(std::initializer_list<std::pair<const char*, EncodableValue>> entries) {
  EncodableMap m;
  for (const auto& e : entries) m[EncodableValue(e.first)] = e.second;
  return EncodableValue(m);
}

TEST(PluginArguments, EachMethodsChecksInOrder) {
  struct Row {
    std::string method;
    std::optional<EncodableValue> args;  // nothing: no arguments at all
    std::string expected;                // "" passes
  };
  EncodableValue s("x"), n(int32_t{1});
  std::vector<Row> rows = {
      {"initializeVless", std::nullopt, "Invalid arguments for initializeVless"},
      {"initializeVless", EncodableValue(EncodableList{}), "Invalid arguments for initializeVless"},
      {"initializeVless", Map({}), ""},
      {"startVless", EncodableValue(), "Invalid arguments for startVless"},
      {"startVless", Map({{"config", s}}), "Missing remark or config"},
      {"startVless", Map({{"remark", s}}), "Missing remark or config"},
      {"startVless", Map({{"remark", n}, {"config", s}}), "remark/config must be strings for startVless"},
      {"startVless", Map({{"remark", s}, {"config", n}}), "remark/config must be strings for startVless"},
      {"startVless", Map({{"remark", s}, {"config", s}, {"proxy_only", s}}), ""},
      {"restartVless", std::nullopt, "Invalid arguments for restartVless"},
      {"restartVless", Map({{"config", s}}), "Missing remark or config"},
      {"restartVless", Map({{"remark", s}, {"config", n}}), "config must be a string for restartVless"},
      {"restartVless", Map({{"remark", n}, {"config", s}}), ""},
      {"getServerDelay", Map({{"config", s}}), "Invalid arguments for getServerDelay"},
      {"getServerDelay", EncodableValue(s), "Invalid arguments for getServerDelay"},
      {"getServerDelay", Map({{"config", s}, {"url", n}}), "config/url must be strings for getServerDelay"},
      {"getServerDelay", Map({{"config", s}, {"url", s}}), ""},
      {"getConnectedServerDelay", Map({}), "Invalid arguments for getConnectedServerDelay"},
      {"getConnectedServerDelay", Map({{"url", n}}), "url must be a string for getConnectedServerDelay"},
      {"getConnectedServerDelay", Map({{"url", s}}), ""},
      {"stopVless", std::nullopt, ""},
      {"stopVless", EncodableValue(n), ""},
      {"getCoreVersion", std::nullopt, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method + " " + row.expected);
    std::optional<std::string> got = CheckArguments(row.method, row.args ? &*row.args : nullptr);
    EXPECT_EQ(got.value_or(""), row.expected);
  }
}

TEST(PluginArguments, ProxyOnlyIsTrueOnlyForTheBoolTrue) {
  EXPECT_TRUE(ProxyOnlyArg(std::get<EncodableMap>(Map({{"proxy_only", EncodableValue(true)}}))));
  EXPECT_FALSE(ProxyOnlyArg(std::get<EncodableMap>(Map({{"proxy_only", EncodableValue("true")}}))));
  EXPECT_FALSE(ProxyOnlyArg(std::get<EncodableMap>(Map({{"proxy_only", EncodableValue(int32_t{1})}}))));
  EXPECT_FALSE(ProxyOnlyArg(std::get<EncodableMap>(Map({}))));
}

TEST(BlockedApps, FoldedIntoTheConfigurationAfterTheFirstBrace) {
  struct Row {
    const char* label;
    std::string config;
    std::optional<EncodableValue> apps;  // the "blocked_apps" value
    std::string expected;
  };
  const std::string config = "{\"log\":{}}";
  std::vector<Row> rows = {
      {"worked example", config,
       EncodableValue(EncodableList{EncodableValue("C:\\Apps\\a.exe"), EncodableValue("b.exe")}),
       "{\"__morvane_blocked_apps\":[\"a.exe\",\"b.exe\"],\"log\":{}}"},
      {"no key", config, std::nullopt, config},
      {"not a list", config, EncodableValue("a.exe"), config},
      {"empty list", config, EncodableValue(EncodableList{}), config},
      {"nothing usable: empty, number, folder", config,
       EncodableValue(EncodableList{EncodableValue(""), EncodableValue(int32_t{3}), EncodableValue("D:\\x\\")}), config},
      {"quote and forward slash", config,
       EncodableValue(EncodableList{EncodableValue("/opt/we\"ird.exe")}),
       "{\"__morvane_blocked_apps\":[\"we\\\"ird.exe\"],\"log\":{}}"},
      {"brace not first", "  [ {\"a\":1} ]", EncodableValue(EncodableList{EncodableValue("x.exe")}),
       "  [ {\"__morvane_blocked_apps\":[\"x.exe\"],\"a\":1} ]"},
      {"no brace", "[]", EncodableValue(EncodableList{EncodableValue("x.exe")}), "[]"},
      // The brace Xray reads, not one in a comment before it.
      {"a hash comment holding a brace", "# {\n{\"log\":{}}", EncodableValue(EncodableList{EncodableValue("x.exe")}),
       "# {\n{\"__morvane_blocked_apps\":[\"x.exe\"],\"log\":{}}"},
      {"block and line comments holding braces", "/* { */ // {\n{\"log\":{}}",
       EncodableValue(EncodableList{EncodableValue("x.exe")}),
       "/* { */ // {\n{\"__morvane_blocked_apps\":[\"x.exe\"],\"log\":{}}"},
      {"a brace in a comment only", "# {\n[]", EncodableValue(EncodableList{EncodableValue("x.exe")}), "# {\n[]"},
      {"empty configuration", "", EncodableValue(EncodableList{EncodableValue("x.exe")}), ""},
      // The only member of an empty object takes no comma after it.
      {"an empty object", "{}", EncodableValue(EncodableList{EncodableValue("game.exe")}),
       "{\"__morvane_blocked_apps\":[\"game.exe\"]}"},
      {"an empty object with blanks and a comment", "{ /* x */\n}", EncodableValue(EncodableList{EncodableValue("game.exe")}),
       "{\"__morvane_blocked_apps\":[\"game.exe\"] /* x */\n}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EncodableMap args;
    if (row.apps) args[EncodableValue("blocked_apps")] = *row.apps;
    EXPECT_EQ(EmbedBlockedAppsMeta(row.config, &args), row.expected);
  }
  EXPECT_EQ(EmbedBlockedAppsMeta(config, nullptr), config);

  // As the engine reads a commented configuration: the applications arrive.
  EncodableMap args{{EncodableValue("blocked_apps"), EncodableValue(EncodableList{EncodableValue("x.exe")})}};
  std::string text = morvane::StripXrayComments(EmbedBlockedAppsMeta("# {\n/* { */{\"log\":{}}", &args));
  EXPECT_EQ(morvane::ParseConfigMeta(text).blockedApps, (std::vector<std::string>{"x.exe"}));
  EXPECT_EQ(text, "\n{\"log\":{}}");
  EXPECT_EQ(BasenameExe("C:\\a/b\\c.exe"), "c.exe");
  EXPECT_EQ(BasenameExe("c.exe"), "c.exe");
}

TEST(StatusList, SixPlainDecimalStrings) {
  EncodableList list = BuildStatusList(61, -5, 7, 1234567890123, 0, "CONNECTED");
  ASSERT_EQ(list.size(), 6u);
  std::vector<std::string> texts;
  for (const EncodableValue& v : list) texts.push_back(std::get<std::string>(v));
  EXPECT_EQ(texts, (std::vector<std::string>{"61", "-5", "7", "1234567890123", "0", "CONNECTED"}));
}

TEST(StatusTick, FailedRequestsEndTheSessionOnTheThirdOrWhenTheServiceIsGone) {
  EXPECT_FALSE(StatusFailureEndsSession(1, true));
  EXPECT_FALSE(StatusFailureEndsSession(2, true));
  EXPECT_TRUE(StatusFailureEndsSession(3, true));
  EXPECT_TRUE(StatusFailureEndsSession(1, false));
  EXPECT_EQ(WholeSecondsBetween(0, 1999999999), 1);
  EXPECT_EQ(WholeSecondsBetween(1999999999, 0), -1);
}

// A caller whose post failed takes back its own task only: the others stay
// for the platform thread, in their order; a task the platform thread has
// taken already is not there to take back (it ran there).
TEST(UiTaskQueue, ACallerTakesBackOnlyItsOwnTask) {
  UiTaskQueue queue;
  std::vector<std::string> ran;
  uint64_t a = queue.Push([&ran] { ran.push_back("a"); });
  uint64_t b = queue.Push([&ran] { ran.push_back("b"); });
  uint64_t c = queue.Push([&ran] { ran.push_back("c"); });
  std::function<void()> own;
  ASSERT_TRUE(queue.TakeBack(b, &own));
  own();
  EXPECT_EQ(ran, std::vector<std::string>{"b"});
  for (const auto& task : queue.TakeAll()) task();
  EXPECT_EQ(ran, (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_FALSE(queue.TakeBack(a, &own));
  EXPECT_FALSE(queue.TakeBack(c, &own));
  EXPECT_TRUE(queue.TakeAll().empty());
}

// Tickets enter in the order they were taken, whichever worker asks first;
// a ticket left unused (a worker that made no request, a call without a
// worker) holds nobody up.
TEST(EngineOrder, TicketsEnterInTheOrderTaken) {
  EngineOrder order;
  uint64_t first = order.Take(), second = order.Take(), dropped = order.Take(), fourth = order.Take();
  std::vector<uint64_t> entered;
  std::mutex m;
  auto worker = [&](uint64_t ticket) {
    order.Enter(ticket);
    {
      std::lock_guard<std::mutex> lock(m);
      entered.push_back(ticket);
    }
    order.Leave(ticket);
  };
  std::thread late(worker, fourth);
  std::thread next(worker, second);
  order.Leave(dropped);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  {
    std::lock_guard<std::mutex> lock(m);
    EXPECT_TRUE(entered.empty()) << "a ticket entered before the first one left";
  }
  order.Enter(first);
  order.Leave(first);
  late.join();
  next.join();
  EXPECT_EQ(entered, (std::vector<uint64_t>{second, fourth}));
  // A ticket that leaves twice changes nothing.
  order.Leave(first);
  uint64_t fifth = order.Take();
  order.Enter(fifth);
  order.Leave(fifth);
}

}  // namespace
