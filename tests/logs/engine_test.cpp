// Ingestion passes against temporary files and a stand-in journalctl.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "logs/engine.hpp"
#include "logs/reader.hpp"
#include "logs_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/server_harness.hpp"

namespace {

using namespace std::chrono_literals;
using tvtest::WriteFile;

// Each test gets a fresh database from the base fixture and an Engine on its SQL handle.
// IngestOnce runs one pass and returns, so a test can check the stored rows and the source's saved
// position right after it.
class Ingest : public tvtest::LogsDB {
 protected:
  void SetUp() override {
    LogsDB::SetUp();
    engine_ = std::make_unique<logs::Engine>(db_->SQL, Options());
  }
  void TearDown() override {
    // The engine is destroyed before the base fixture closes the database whose handle it holds.
    engine_.reset();
    LogsDB::TearDown();
  }
  logs::EngineOptions Options() {
    logs::EngineOptions o;
    // This is short enough that the hanging-reader test ends well inside its 15s bound.
    o.journalTimeout = 2s;
    o.batchLines = 7;  // several groups per pass in the tests below
    return o;
  }
  std::vector<std::string> Stored(int64_t source) {
    std::vector<std::string> out;
    auto c = db_->SQL->Acquire();
    auto st = c->Prepare("SELECT raw FROM logs WHERE source_id = ? ORDER BY id");
    st.Bind(source);
    while (st.Step()) out.push_back(st.Text(0));
    return out;
  }
  models::LogSource Source(int64_t id) { return store_->GetSource({}, id); }
  std::unique_ptr<logs::Engine> engine_;
};

TEST_F(Ingest, NewSourceStartsAtTheEnd) {
  std::string p = Path("app.log");
  WriteFile(p, "old 1\nold 2\n");
  auto s = store_->CreateSource({}, "app", p);
  // A new source skips what the file already holds. The position lands after the 12 bytes of "old
  // 1\nold 2\n" and nothing is stored; the later "new 1\n" moves it to 12 + 6 = 18.
  engine_->IngestOnce();
  EXPECT_TRUE(Stored(s.ID).empty());
  EXPECT_EQ(Source(s.ID).FilePosition, 12);
  EXPECT_TRUE(Source(s.ID).LastReadAt);
  WriteFile(p, "new 1\n");
  engine_->IngestOnce();
  EXPECT_EQ(Stored(s.ID), (std::vector<std::string>{"new 1"}));
  EXPECT_EQ(Source(s.ID).FilePosition, 18);
  engine_->IngestOnce();  // nothing new
  EXPECT_EQ(Stored(s.ID).size(), 1u);
}

TEST_F(Ingest, EmptyAtFirstPassLosesNothing) {
  std::string p = Path("empty.log");
  WriteFile(p, "");
  auto s = store_->CreateSource({}, "e", p);
  engine_->IngestOnce();
  // The end of an empty file is position 0, so the next line written is read in full.
  EXPECT_EQ(Source(s.ID).FilePosition, 0);
  WriteFile(p, "first\n");
  engine_->IngestOnce();
  EXPECT_EQ(Stored(s.ID), (std::vector<std::string>{"first"}));
}

TEST_F(Ingest, LinesBlanksCarriageReturnsAndUnfinishedLine) {
  std::string p = Path("x.log");
  WriteFile(p, "");
  auto s = store_->CreateSource({}, "x", p);
  engine_->IngestOnce();
  std::string text = "one\r\n\n   \n";
  for (int i = 0; i < 20; ++i) text += "line " + std::to_string(i) + "\n";
  text += "  padded  \nhalf";
  WriteFile(p, text);
  engine_->IngestOnce();
  auto got = Stored(s.ID);
  // The CR before LF is stripped and the blank and whitespace-only lines are dropped. That leaves
  // "one", the 20 numbered lines, the untrimmed padded line and the unfinished "half", which makes
  // 23 rows.
  ASSERT_EQ(got.size(), 23u);
  EXPECT_EQ(got[0], "one");
  EXPECT_EQ(got[21], "  padded  ");
  EXPECT_EQ(got[22], "half");
  // The position covers "half" even though it has no newline, so the next pass continues from
  // there.
  EXPECT_EQ(Source(s.ID).FilePosition, static_cast<int64_t>(text.size()));
  // These 8 bytes complete the "half" line, but only " done" is new and it keeps its leading
  // space. The two empty lines add only bytes, so the position grows by 8.
  WriteFile(p, " done\n\n\n");
  engine_->IngestOnce();
  got = Stored(s.ID);
  ASSERT_EQ(got.size(), 24u);
  EXPECT_EQ(got[23], " done");
  EXPECT_EQ(Source(s.ID).FilePosition, static_cast<int64_t>(text.size() + 8));
}

TEST_F(Ingest, TruncatedFileStartsOver) {
  std::string p = Path("t.log");
  WriteFile(p, "");
  auto s = store_->CreateSource({}, "t", p);
  engine_->IngestOnce();
  WriteFile(p, "aaaaaaaaaaaaaaaaaaaaaaaa\n");
  engine_->IngestOnce();
  // The file is overwritten with 6 bytes, fewer than the saved position, so reading starts over at
  // 0 and ends at 6.
  WriteFile(p, "short\n", false);
  engine_->IngestOnce();
  EXPECT_EQ(Stored(s.ID), (std::vector<std::string>{"aaaaaaaaaaaaaaaaaaaaaaaa", "short"}));
  EXPECT_EQ(Source(s.ID).FilePosition, 6);
}

TEST_F(Ingest, RotatedFileIsReadFromItsStart) {
  std::string p = Path("r.log");
  WriteFile(p, "");
  auto s = store_->CreateSource({}, "r", p);
  engine_->IngestOnce();
  WriteFile(p, "before rotation\n");
  engine_->IngestOnce();
  std::filesystem::rename(p, p + ".1");
  // The new file is 46 bytes, more than the saved position of 16. A size check alone would
  // therefore resume mid-line, yet both lines are expected from its first byte.
  WriteFile(p, "new file line one is longer\nnew file line two\n");
  engine_->IngestOnce();
  EXPECT_EQ(Stored(s.ID), (std::vector<std::string>{"before rotation", "new file line one is longer",
                                                    "new file line two"}));
}

TEST_F(Ingest, DisabledSourceWaitsAndContinues) {
  std::string p = Path("d.log");
  WriteFile(p, "");
  auto s = store_->CreateSource({}, "d", p);
  engine_->IngestOnce();
  // A disabled source is skipped without moving its position, so the line written meanwhile is
  // read once the source is enabled again.
  store_->UpdateSource({}, s.ID, false);
  WriteFile(p, "while off\n");
  engine_->IngestOnce();
  EXPECT_TRUE(Stored(s.ID).empty());
  store_->UpdateSource({}, s.ID, true);
  engine_->IngestOnce();
  EXPECT_EQ(Stored(s.ID), (std::vector<std::string>{"while off"}));
}

TEST_F(Ingest, HostileLinesAreStoredAndTheSourceMovesOn) {
  std::string p = Path("h.log");
  WriteFile(p, "");
  auto s = store_->CreateSource({}, "h", p);
  engine_->IngestOnce();
  // A single 3 MiB line is expected back cut to kMaxLineBytes.
  std::string huge(3 << 20, 'z');
  // The explicit length 9 keeps the embedded NUL, and the stored row must match byte for byte.
  std::string binary("bin\0ary\x01\x02", 9);
  WriteFile(p, huge + "\n" + binary + "\nbad \xff\xfe utf8\nafter\n");
  engine_->IngestOnce();
  auto got = Stored(s.ID);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].size(), logs::kMaxLineBytes);
  EXPECT_EQ(got[1], binary);
  EXPECT_EQ(got[2], "bad \xff\xfe utf8");
  EXPECT_EQ(got[3], "after");
  // A search finds the line with the broken bytes.
  models::LogSearchQuery q;
  q.Q = "utf8";
  EXPECT_EQ(store_->SearchAdvanced({}, q, 500).Total, 1);
}

TEST_F(Ingest, MissingOrReplacedByDirectoryKeepsThePosition) {
  std::string p = Path("m.log");
  WriteFile(p, "");
  auto s = store_->CreateSource({}, "m", p);
  engine_->IngestOnce();
  WriteFile(p, "kept\n");
  engine_->IngestOnce();
  std::filesystem::remove(p);
  // After "kept\n" the position is 5. A missing file, then a directory, then a FIFO at the path
  // each leave it at 5 and store nothing.
  engine_->IngestOnce();
  EXPECT_EQ(Source(s.ID).FilePosition, 5);
  std::filesystem::create_directory(p);
  engine_->IngestOnce();
  EXPECT_EQ(Source(s.ID).FilePosition, 5);
  std::filesystem::remove(p);
  ::mkfifo(p.c_str(), 0600);  // would block a reader for ever
  engine_->IngestOnce();
  EXPECT_EQ(Source(s.ID).FilePosition, 5);
  EXPECT_EQ(Stored(s.ID).size(), 1u);
}

TEST(ReadNewLines, FromAPosition) {
  char tmpl[] = "/tmp/torvane-read-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string p = dir + "/f";
  WriteFile(p, "a\nbb\n\nccc");
  // Reading from byte 2 drops the empty line but still returns the unfinished "ccc". The position
  // ends at the file's 9-byte end.
  auto r = logs::ReadNewLines(p, 2);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.lines, (std::vector<std::string>{"bb", "ccc"}));
  EXPECT_EQ(r.position, 9);
  r = logs::ReadNewLines(p, 100);  // beyond the end: from the start
  EXPECT_EQ(r.lines.size(), 3u);
  // On a read error the position passed in comes back unchanged.
  r = logs::ReadNewLines(dir + "/missing", 7);
  EXPECT_TRUE(r.error);
  EXPECT_EQ(r.position, 7);
  std::filesystem::remove_all(dir);
}

TEST(JournalOutput, MarkersAndBlanksAreDropped) {
  auto lines = logs::SplitJournalOutput(
      "-- Journal begins at Mon 2025-01-01, ends at Tue 2025-01-02. --\n"
      "2025-01-15 10:30:45 h k: one\n\n  \n-- Boot 3f2a --\n -- No entries --\nlast");
  // Marker lines wrapped in "--", including one with a leading space, are dropped along with blank
  // and whitespace-only lines. The last line is kept even without a newline.
  EXPECT_EQ(lines, (std::vector<std::string>{"2025-01-15 10:30:45 h k: one", "last"}));
}

// ---- the journal ----

class Journal : public Ingest {
 protected:
  void SetUp() override {
    Ingest::SetUp();
    bin_ = Path("bin");
    std::filesystem::create_directories(bin_);
    std::filesystem::create_directories(Path("noroot"));
  }
  // Rewrites journalctl in bin_ as a shell script that first appends its arguments to the calls
  // file and then runs body. Each test puts bin_ first on PATH so the engine finds this script.
  void Stub(const std::string& body) {
    std::string p = bin_ + "/journalctl";
    WriteFile(p, "#!/bin/sh\necho \"$*\" >> " + Path("calls") + "\n" + body + "\n", false);
    ::chmod(p.c_str(), 0755);
  }
  // Discovery is pointed at the empty noroot directory, and the first journalctl-type source it
  // registered is used.
  int64_t Register() {
    store_->DiscoverAndRegister({}, Path("noroot"));
    for (const auto& s : store_->ListSources({}))
      if (s.Type == "journalctl") return s.ID;
    ADD_FAILURE() << "no journal source";
    return 0;
  }
  std::string bin_;
};

TEST_F(Journal, StoresNewLinesOnce) {
  tvtest::ScopedEnv env{{"PATH", bin_ + ":/usr/bin:/bin"}};
  Stub(
      "echo '-- Journal begins at x --'\n"
      "echo '2025-01-15 10:30:45 host1 kernel: one'\n"
      "echo 'no time here'\n");
  int64_t id = Register();
  engine_->IngestOnce();
  EXPECT_EQ(Stored(id), (std::vector<std::string>{"2025-01-15 10:30:45 host1 kernel: one",
                                                  "no time here"}));
  EXPECT_EQ(tvtest::ReadFile(Path("calls")), "--no-pager -n 50 -o short-iso\n");
  int64_t pos = Source(id).FilePosition;
  // For the journal source the saved position is a time in seconds, within 5 of the current time.
  EXPECT_NEAR(static_cast<double>(pos), static_cast<double>(::time(nullptr)), 5);
  engine_->IngestOnce();  // the seen-set skips both
  EXPECT_EQ(Stored(id).size(), 2u);

  // After a restart the line with a readable time is recognised; the one
  // without gets a new time and is stored again.
  logs::Engine fresh(db_->SQL, Options());
  fresh.IngestOnce();
  EXPECT_EQ(Stored(id).size(), 3u);
}

TEST_F(Journal, FailingOrHangingReaderStoresNothing) {
  tvtest::ScopedEnv env{{"PATH", bin_ + ":/usr/bin:/bin"}};
  // The script prints a line and then exits with an error; that output is discarded and the
  // position is kept.
  Stub("echo 'partial'; exit 1");
  int64_t id = Register();
  int64_t before = Source(id).FilePosition;
  engine_->IngestOnce();
  EXPECT_TRUE(Stored(id).empty());
  EXPECT_EQ(Source(id).FilePosition, before);

  // exec replaces the shell with a 30-second sleep. The pass must give up within 15s, store
  // nothing and leave the position alone.
  Stub("echo 'never'; exec sleep 30");
  auto start = std::chrono::steady_clock::now();
  engine_->IngestOnce();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  EXPECT_TRUE(Stored(id).empty());
  EXPECT_EQ(Source(id).FilePosition, before);
}

TEST_F(Journal, MissingReaderSavesTheTime) {
  tvtest::ScopedEnv env{{"PATH", bin_ + ":/usr/bin:/bin"}};
  Stub("exit 0");
  int64_t id = Register();
  std::filesystem::remove(bin_ + "/journalctl");
  // journalctl has been removed and PATH now names only an empty directory, so the reader cannot
  // start. A nonzero position is still saved.
  tvtest::ScopedEnv empty{{"PATH", Path("noroot")}};
  engine_->IngestOnce();
  EXPECT_TRUE(Stored(id).empty());
  EXPECT_GT(Source(id).FilePosition, 0);
}

TEST_F(Journal, SeenSetHoldsAtMost500) {
  tvtest::ScopedEnv env{{"PATH", bin_ + ":/usr/bin:/bin"}};
  // 50 new lines per run, each with a readable time.
  WriteFile(Path("n"), "0", false);
  // Each run prints 50 lines with the same time, tagged with the run number n from the counter
  // file, and then increments n. No two lines are alike across runs.
  Stub("n=$(cat " + Path("n") + "); i=0; while [ $i -lt 50 ]; do echo \"2025-01-15 10:00:00 h k: $n-$i\"; i=$((i+1)); done; echo $((n+1)) > " + Path("n"));
  int64_t id = Register();
  for (int i = 0; i < 12; ++i) engine_->IngestOnce();
  // 12 runs × 50 = 600 distinct lines, more than the 500 in the test's name, and every one of them
  // must be stored.
  EXPECT_EQ(Stored(id).size(), 600u);
}

}  // namespace
