/*
 * Checks the shared engine state. It covers stop checks on a download's control, waking its
 * signal, and cloning the app state so clones share tables, settings and app but keep their own
 * paths. It also checks emitting a stored row as a download-updated event. Before each emit test,
 * the fixture creates a store in a temporary folder, inserts one downloading record and builds the
 * app state over it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "db/download_store.hpp"
#include "engine/state.hpp"
#include "support/recording_app.hpp"
#include "support/temp_dir.hpp"

namespace tvl::engine {
namespace {

using namespace std::chrono_literals;

TEST(DownloadControl, CancelledIsReportedBeforePaused) {
  struct Case {
    bool paused, cancelled;
    const char* expected;  // nullptr: success
  };
  for (const Case& c : {Case{false, false, nullptr}, Case{true, false, "paused"},
                        Case{false, true, "cancelled"}, Case{true, true, "cancelled"}}) {
    DownloadControl control;
    control.paused = c.paused;
    control.cancelled = c.cancelled;
    auto r = check_stop_requested(control);
    if (!c.expected) {
      EXPECT_TRUE(r.has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().outer(), c.expected);
    }
  }
}

TEST(DownloadControl, SignalChangeWakesSubscribersAndNeedsNone) {
  auto control = std::make_shared<DownloadControl>();
  // Signalling before anyone subscribes must still succeed.
  signal_change(*control);  // nobody listens yet
  auto sub = control->signal.subscribe();
  control->paused = true;
  signal_change(*control);
  ASSERT_TRUE(sub.wait_for(1s));
  // The woken waiter sees the paused flag through the stop check, which then reports an error.
  EXPECT_FALSE(check_stop_requested(*control).has_value());
}

TEST(AppState, ClonesShareEverythingButThePaths) {
  auto app = std::make_shared<test::RecordingApp>();
  auto settings = std::make_shared<settings::SharedSettings>(settings::AppSettings{});
  AppState state = make_app_state("db.sqlite3", nullptr, "settings.json", settings, app);
  AppState copy = clone_app_state(state);
  // Only the paths are per copy: changing this one leaves the original's db_path as it was.
  copy.db_path = "other.sqlite3";

  auto control = std::make_shared<DownloadControl>();
  EXPECT_TRUE(copy.active->insert("a", control));
  // insert refuses a key that exists, and the refusal shows through the other clone because both
  // point to one table.
  EXPECT_FALSE(state.active->insert("a", std::make_shared<DownloadControl>()));
  EXPECT_EQ(state.active->get("a"), control);
  copy.moving_ids->insert("m");
  EXPECT_TRUE(state.moving_ids->contains("m"));
  RequestHeaders headers;
  headers.referer = "r";
  copy.request_headers->insert_or_assign("a", headers);
  EXPECT_EQ(state.request_headers->get("a")->referer, "r");
  EXPECT_EQ(state.settings, copy.settings);
  EXPECT_EQ(state.app, copy.app);
  EXPECT_EQ(state.db_path, "db.sqlite3");

  bool ran = false;
  // with runs the callback on the stored pointer and returns whether the key existed; for a
  // missing key it returns false without calling it.
  EXPECT_TRUE(state.active->with("a", [&](std::shared_ptr<DownloadControl>& c) {
    c->cancelled = true;
    ran = true;
  }));
  EXPECT_TRUE(ran && control->cancelled);
  EXPECT_FALSE(state.active->with("missing", [](auto&) { ADD_FAILURE(); }));
  EXPECT_EQ(copy.active->remove("a"), control);
  EXPECT_FALSE(state.active->contains("a"));

  copy.pending_browser_download->put("first");
  copy.pending_browser_download->put("second");
  // The pending slot holds one value: a second put replaces the first, and take empties it.
  EXPECT_EQ(state.pending_browser_download->take(), "second");
  EXPECT_FALSE(state.pending_browser_download->take().has_value());
  EXPECT_FALSE(state.pending_browser_error->peek().has_value());
}

class EmitDownloadUpdated : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a fresh store in its own temporary folder, so it may delete or re-insert the
    // row freely.
    ASSERT_TRUE(db::init_download_store(dir_ / "tvl.sqlite3"));
    record_.id = "7b0c2a52-5b1e-4a8e-9a53-0d4b3f2f7a10";
    record_.url = "http://127.0.0.1/f.bin";
    record_.filename = "f.bin";
    record_.save_path = (dir_ / "f.bin").string();
    record_.status = std::string(STATUS_DOWNLOADING);
    record_.created_at = record_.updated_at = now_rfc3339();
    ASSERT_TRUE(db::insert_download(dir_ / "tvl.sqlite3", record_));
    state_ = make_app_state(dir_ / "tvl.sqlite3", nullptr, dir_ / "settings.json",
                            std::make_shared<settings::SharedSettings>(settings::AppSettings{}), app_);
  }

  test::TempDir dir_;
  std::shared_ptr<test::RecordingApp> app_ = std::make_shared<test::RecordingApp>();
  db::DownloadRecord record_;
  AppState state_;
};

TEST_F(EmitDownloadUpdated, EmitsTheWholeRow) {
  emit_download_updated(state_, record_.id);
  auto events = app_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "download-updated");
  // The payload is the whole serialized stored record, not only changed fields.
  EXPECT_EQ(events[0].payload, db::serialize_download_record(record_));
}

TEST_F(EmitDownloadUpdated, MissingRowUnreadableStoreAndFailedEmitAreIgnored) {
  ASSERT_TRUE(db::delete_download_row(state_.db_path, record_.id));
  emit_download_updated(state_, record_.id);
  EXPECT_TRUE(app_->events().empty());

  AppState broken = clone_app_state(state_);
  // A path inside a missing folder makes the store unreadable for this clone only.
  broken.db_path = dir_ / "no-such-folder" / "tvl.sqlite3";
  emit_download_updated(broken, record_.id);
  EXPECT_TRUE(app_->events().empty());

  ASSERT_TRUE(db::insert_download(state_.db_path, record_));
  // With emit failing, the recording app still counts the attempt, and emit_download_updated must
  // swallow the failure.
  app_->set_emit_fails(true);
  emit_download_updated(state_, record_.id);  // must not throw or report
  EXPECT_EQ(app_->events().size(), 1u);
}

}  // namespace
}  // namespace tvl::engine
