// The records' shared room: the trusted store's decisions, the owner file's
// format and rule, and the one reader of the numbers a record holds.
#include <gtest/gtest.h>

#include <windows.h>

#include <sddl.h>

#include <cstdint>
#include <string>

#include "engine/records/backup_store.h"
#include "engine/records/process_identity.h"
#include "engine/records/record_owner.h"

TEST(BackupStore, FileOwnerDecision) {
  struct Case {
    const char* what;
    const char* sid;
    bool trusted;
  } cases[] = {
      {"SYSTEM", "S-1-5-18", true},
      {"the Administrators", "S-1-5-32-544", true},
      {"a user account (the engine's own included)", "S-1-5-21-1004336348-1177238915-682003330-1001", false},
      {"the Users group", "S-1-5-32-545", false},
      {"Everyone", "S-1-1-0", false},
      {"Authenticated Users", "S-1-5-11", false},
  };
  for (const Case& c : cases) {
    PSID p = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidA(c.sid, &p)) << c.sid;
    EXPECT_EQ(IsTrustedBackupFileOwner(p), c.trusted) << c.what;
    LocalFree(p);
  }
  EXPECT_FALSE(IsTrustedBackupFileOwner(nullptr));
}

TEST(BackupStore, TemporaryName) {
  const unsigned char a[16] = {0x00, 0x01, 0xab, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
  EXPECT_EQ(TemporaryNameFor(L"C:\\x\\dns_restore.v1", a), L"dns_restore.v1.tmp-0001abff000000000000000000000010");
}

// The owner file beside the records: read only when it is whole, and what a
// start may do with the records of each kind of writer.
TEST(RecordOwner, FileFormatAndWhoMayRecover) {
  RecordOwner o;
  o.pid = 4242;
  o.started = 133500000000000000ull;
  EXPECT_EQ(FormatRecordOwner(o), "v1\n4242\n133500000000000000\n");
  RecordOwner back;
  ASSERT_TRUE(ParseRecordOwner(FormatRecordOwner(o), &back));
  EXPECT_EQ(back.pid, o.pid);
  EXPECT_EQ(back.started, o.started);
  for (const char* bad : {"", "v1\n4242\n133500000000000000", "v2\n4242\n1\n", "v1\r\n4242\n1\n",
                          "v1\n0\n1\n", "v1\n-1\n1\n", "v1\n4294967296\n1\n", "v1\n042\n1\n",
                          "v1\n42\n18446744073709551616\n", "v1\n42\n1\nmore\n", "v1\n 42\n1\n"}) {
    EXPECT_FALSE(ParseRecordOwner(bad, &back)) << bad;
  }

  using O = RecordOwnerState;
  struct Case {
    RecordOwnerState owner;
    bool service;
    bool mayAct;
  } cases[] = {
      {O::kNone, false, false},  // no writer on record: the service's
      {O::kNone, true, true},
      {O::kDead, false, true},  {O::kDead, true, true},
      {O::kSelf, false, true},  {O::kSelf, true, true},
      {O::kAlive, false, false},  // a live session's, whoever starts
      {O::kAlive, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StartupRecoveryMayAct(c.owner, c.service), c.mayAct)
        << static_cast<int>(c.owner) << (c.service ? " in the service" : " in process");
  }
}

// A claim of the owner file, by what the file names now: this process keeps
// it, a live other process refuses it, anything else is replaced by this
// process, which must be nameable by its creation time.
TEST(RecordOwner, ClaimDecision) {
  using S = OwnerClaimStep;
  const RecordOwner self{4242, 1000};
  const RecordOwner reused{4242, 900};  // this id, an earlier process's creation time
  const RecordOwner other{77, 1000};
  struct Case {
    const char* what;
    const RecordOwner* found;
    bool alive;
    RecordOwner self;
    OwnerClaimStep step;
  } cases[] = {
      {"no owner file", nullptr, false, self, S::kWrite},
      {"this process", &self, true, self, S::kAlreadyOurs},
      {"another process that runs", &other, true, self, S::kRefuse},
      {"another process that ended", &other, false, self, S::kWrite},
      {"an ended process whose id this one got", &reused, false, self, S::kWrite},
      {"this process, creation time unknown", nullptr, false, RecordOwner{4242, 0}, S::kCannotName},
      {"a live owner, creation time unknown", &other, true, RecordOwner{4242, 0}, S::kRefuse},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<int>(DecideOwnerClaim(c.found, c.alive, c.self)), static_cast<int>(c.step)) << c.what;
  }
}

// Every record reads its writer's process id and creation time with the one
// reader: the digits as std::to_string prints them, up to the field's limit.
TEST(RecordNumber, DigitsAsTheWritersPrintThem) {
  struct Case {
    const char* text;
    uint64_t max;
    bool ok;
    uint64_t value;
  } cases[] = {
      {"0", 0xFFFFFFFFull, true, 0},
      {"4242", 0xFFFFFFFFull, true, 4242},
      {"4294967295", 0xFFFFFFFFull, true, 0xFFFFFFFFull},
      {"4294967296", 0xFFFFFFFFull, false, 0},
      {"18446744073709551615", ~0ull, true, ~0ull},
      {"18446744073709551616", ~0ull, false, 0},
      {"00", ~0ull, false, 0},
      {"042", ~0ull, false, 0},
      {"", ~0ull, false, 0},
      {"+1", ~0ull, false, 0},
      {"-1", ~0ull, false, 0},
      {" 1", ~0ull, false, 0},
      {"1 ", ~0ull, false, 0},
      {"12x", ~0ull, false, 0},
      {"000000000000000000001", ~0ull, false, 0},
  };
  for (const Case& c : cases) {
    uint64_t v = 7;
    EXPECT_EQ(morvane::ParseRecordNumber(c.text, c.max, &v), c.ok) << '"' << c.text << '"';
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}
