/*
 * Exercises the command dispatcher end to end. Each call builds a platform request and hands it to
 * a dispatcher made from the standard command table, then blocks until the reply callback delivers
 * a result. One download is added, then driven through pause, resume, cancel and removal commands,
 * with its stored status checked after each step. Refusals are then checked to come back as errors
 * that carry their message.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "app/dispatcher.hpp"
#include "support/engine_fixture.hpp"

namespace tvl::engine::testing {
namespace {

using test::EngineFixture;
using namespace std::chrono_literals;

class Commands : public EngineFixture {
 protected:
  Commands() : EngineFixture(test::FEW_RETRIES) {}

  // Sends one request through the dispatcher and waits for its reply.
  Result<json::Json> invoke(const std::string& name, json::Json args) {
    // The reply callback may run on another thread, so its result is handed over under mu and
    // announced through cv.
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<json::Json>> reply;
    platform::CommandRequest request;
    request.name = name;
    request.args = std::move(args);
    request.reply = [&](Result<platform::Answer> r) {
      std::lock_guard lock(mu);
      reply.emplace(platform::answer_value(std::move(r)));
      cv.notify_all();
    };
    // A false return means the dispatcher did not take the request and no reply will come, so it
    // fails at once rather than waiting out the timeout.
    if (!dispatcher.invoke_dispatch(std::move(request))) return fail("unknown command " + name);
    std::unique_lock lock(mu);
    // The predicate covers a reply that lands before the wait starts, as well as spurious wakeups;
    // after 20 seconds without a reply the call fails.
    if (!cv.wait_for(lock, 20s, [&] { return reply.has_value(); })) return fail("no reply");
    return std::move(*reply);
  }

  // Each time the dispatcher asks for state, this lambda builds a new AppState from the fixture's
  // state.
  app::Dispatcher dispatcher{app::CommandTable::standard(),
                             [this] { return std::make_shared<AppState>(state); }};
};

TEST_F(Commands, DownloadCommandsAnswerThroughTheDispatcher) {
  // The expectations assume statuses set only by the commands, such as "queued" after adding and
  // after resuming, so the queue is held first.
  hold_queue();
  server.serve("/cmd.zip", 4000);
  auto added = invoke("add_download", {{"url", server.url("/cmd.zip")}, {"saveDir", nullptr}});
  ASSERT_TRUE(added.has_value()) << added.error().full();
  const std::string id = (*added)["id"].get<std::string>();
  EXPECT_EQ((*added)["filename"], "cmd.zip");
  EXPECT_EQ((*added)["status"], "queued");

  struct Step {
    std::string command;
    json::Json args;
    std::string status_after;
  };
  // The steps depend on their order: resume_all_downloads brings the cancelled row back to
  // "queued", and the final removal leaves no row at all.
  const std::vector<Step> steps = {
      {"pause_download", {{"id", id}}, "paused"},
      {"resume_download", {{"id", id}}, "queued"},
      {"pause_all_downloads", json::Json::object(), "paused"},
      {"cancel_download", {{"id", id}, {"deleteFiles", false}}, "cancelled"},
      {"resume_all_downloads", json::Json::object(), "queued"},
      {"remove_download", {{"id", id}, {"deleteFiles", true}}, "<no row>"},
  };
  for (const Step& s : steps) {
    auto r = invoke(s.command, s.args);
    ASSERT_TRUE(r.has_value()) << s.command << ": " << r.error().full();
    // On success each of these commands answers with JSON null.
    EXPECT_TRUE(r->is_null()) << s.command;
    EXPECT_EQ(status(id), s.status_after) << s.command;
  }

  // A refusal reaches the page as its one message.
  auto refused = invoke("resume_download", {{"id", "missing"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().chain(), std::vector<std::string>{"download not found"});
  auto bad = invoke("add_download", {{"url", "ftp://127.0.0.1/x"}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().outer(), "only HTTP and HTTPS URLs are supported");
}

}  // namespace
}  // namespace tvl::engine::testing
