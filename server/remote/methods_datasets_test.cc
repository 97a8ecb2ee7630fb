// Datasets through the remote object: the checks of a call, bounded chunks, streams the peer abandons, and the filter methods.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/remote/store_services_test_support.h"
#include "server/store/datasets.h"
#include "server/store/sqlite.h"
#include "tests/support/temp_dir.h"

namespace vpas::remote {
namespace {

using nlohmann::json;

// Keeps what a connection streams; refuses from chunk `refuseAt` on (0: never).
class CollectingWriter final : public DatasetWriter {
 public:
  // Header keeps the field list and always accepts, so a header that is still null afterwards
  // shows that a refused call never reached the writer.
  bool Header(json fields) override {
    header = std::move(fields);
    return true;
  }
  // The chunk is counted, measured and handed to onChunk before the refuse check. With refuseAt =
  // 1 the first chunk still gives chunks = 1 and runs onChunk, but it returns false and keeps none
  // of its rows.
  bool Rows(json rows) override {
    ++chunks;
    largestChunk = std::max(largestChunk, rows.size());
    if (onChunk) onChunk();
    if (refuseAt != 0 && chunks >= refuseAt) return false;
    // `this->` is needed because the parameter `rows` hides the member of the same name. Rows are
    // moved out only after the refuse check, so a refused chunk adds nothing.
    for (json& row : rows) this->rows.push_back(std::move(row));
    return true;
  }

  json header;
  std::vector<json> rows;
  std::size_t chunks = 0;
  std::size_t largestChunk = 0;
  // 0 means the writer never refuses. Any other n refuses chunk n and every chunk after it.
  std::size_t refuseAt = 0;
  std::function<void()> onChunk;
};

class MethodsDatasetsTest : public testing::StoreServicesTest {
 protected:
  // A second read-write store connection on the same file seeds and inspects the data behind the
  // server's back. reader_ is built from the base fixture's path_ and is what the connection's
  // datasets read through.
  MethodsDatasetsTest() : StoreServicesTest("methods_datasets") {
    std::string error;
    seed_ = store::Connection::Open(path_, store::OpenMode::kReadWrite, error);
    EXPECT_NE(seed_, nullptr) << error;
    services_.datasets = &reader_;
    connection_ = Connect();
  }
  ~MethodsDatasetsTest() override {
    connection_.reset();
    seed_.reset();
  }

  // The ASSERT only leaves Seed, not the calling test, so a failed statement is reported and the
  // test goes on.
  void Seed(const std::string& sql) { ASSERT_TRUE(seed_->Exec(sql)) << seed_->error(); }
  // Jobs 1..count: pages = n, printer 1 for odd n and 2 for even, all by alice.
  void SeedJobs(int count) {
    Seed(
        "INSERT INTO PrnGroups VALUES (1, 'Office', 0);"
        "INSERT INTO Printers (ID_Printer, PrinterName, IDPrnGroup, "
        "Properties) VALUES (1, 'P1', 1, 1), (2, 'P2', 1, 1);"
        "INSERT INTO Groups (ID_Group, GroupName) VALUES (1, 'Staff');"
        "INSERT INTO Owners (ID_Owner, OwnerName, ID_Group) VALUES (1, "
        "'alice', 1);"
        "INSERT INTO Machines VALUES (1, 'PC1', 0);");
    // The recursive CTE yields i = 1..count. 2 - i % 2 is printer 1 for odd i and 2 for even i,
    // and Cost is i * 0.5. For i = 3 that is printer 1, 3 pages, cost 1.5 and date 45003.
    Seed("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count) +
         ") INSERT INTO Jobs (Document, Owner, Machine, Printer, PrintPages, PrintDateTime, Cost, Color) "
         "SELECT 'doc ' || i, 1, 1, 2 - i % 2, i, 45000 + i, i * 0.5, i % 2 FROM n");
  }
  CallResult Open(TVPACS& connection, const std::string& dataset, json params, CollectingWriter& writer) {
    return connection.Call(dataset, params, writer);
  }
  // Plain methods stream nothing, so a NoDataset writer stands in. EXPECT rather than ASSERT lets
  // the caller still get the result to compare.
  json Ok(const std::string& method, json params) {
    NoDataset none;
    CallResult result = connection_->Call(method, params, none);
    EXPECT_EQ(result.errorCode, 0) << method << ": " << result.errorMessage;
    return result.result;
  }
  // Gives -1 when the query returns no row, so a missing count can never match a real one.
  int Count(const std::string& sql) {
    store::Statement query = seed_->Prepare(sql);
    return query.Step() == store::StepResult::kRow ? query.ColumnInt(0) : -1;
  }

  // Declared first among the fixture's own members so that it is built before the connection that
  // uses it.
  store::DatasetReader reader_{path_};
  std::unique_ptr<store::Connection> seed_;
  std::unique_ptr<TVPACS> connection_;
};

TEST_F(MethodsDatasetsTest, AStatisticStreamsItsHeaderAndRows) {
  SeedJobs(4);
  CollectingWriter writer;
  // Each job's cost is pages * 0.5. P2's jobs 2 and 4 cost 1.0 + 2.0 = 3.0, and P1's jobs 1 and 3
  // cost 0.5 + 1.5 = 2.0.
  CallResult result = Open(*connection_, "dqryStByPrinters", json::array({-1, -1, -1, -1, "Documents"}), writer);
  ASSERT_EQ(result.errorCode, 0) << result.errorMessage;
  EXPECT_EQ(writer.header, json::parse(R"([
      {"name":"PrinterName","kind":"string","size":50,"label":"Printer Name"},
      {"name":"Documents","kind":"float","size":0,"label":"Documents"},
      {"name":"Cost","kind":"float","size":0,"label":"Cost"}])"));
  // P2 printed pages 2 and 4, P1 pages 1 and 3; descending by pages
  EXPECT_EQ(json(writer.rows), json::parse(R"([["P2", 6.0, 3.0], ["P1", 4.0, 2.0]])"));
}

// Each case is refused with its own code, and a header that stays null proves no query ran. This
// covers a missing logon, a lacking level, a wrong parameter type or count, sort texts carrying
// SQL, and an unknown dataset.
TEST_F(MethodsDatasetsTest, ADatasetIsCheckedLikeAMethodAndRefusedWithoutReading) {
  SeedJobs(3);
  auto printersOnly = Connect(1);
  auto notLoggedOn = Connect(contract::kNoLevel);
  const struct {
    TVPACS* connection;
    const char* dataset;
    json params;
    int code;
  } cases[] = {
      {notLoggedOn.get(), "dqryStByUsers", json::array(), wire::kLogonRequired},
      {printersOnly.get(), "dqryStByUsers", json::array(), wire::kPermissionDenied},
      {connection_.get(), "dqryStByUsers", json::array({"1"}), wire::kInvalidParams},
      {connection_.get(), "dqryUsers", json::array({-1, -1}), wire::kInvalidParams},
      {connection_.get(), "dqryStByUser", json::array({1, -1, "2024-01-01"}), wire::kInvalidParams},
      {connection_.get(), "dqryStByUsers", json::array({-1, -1, -1, -1, -1, "Cost; DELETE FROM Jobs"}),
       wire::kInvalidParams},
      {connection_.get(), "dqryStByUser", json::array({1, -1, -1, -1, -1, "Jobs.Cost DESC, (SELECT 1)"}),
       wire::kInvalidParams},
      {connection_.get(), "dqryNoSuchThing", json::array(), wire::kMethodNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.dataset) + " " + c.params.dump());
    CollectingWriter writer;
    EXPECT_EQ(Open(*c.connection, c.dataset, c.params, writer).errorCode, c.code);
    EXPECT_TRUE(writer.header.is_null());
  }
  // Three jobs remain, so neither sort text that carried a DELETE reached the database.
  EXPECT_EQ(Count("SELECT count(*) FROM Jobs"), 3);
  // a last-events list is open to every logged-on console
  CollectingWriter writer;
  // printersOnly was refused dqryStByUsers above, but this list is still open to it.
  EXPECT_EQ(Open(*printersOnly, "dqryLastEvents", json::array(), writer).errorCode, 0);
}

TEST_F(MethodsDatasetsTest, RowsTravelInBoundedChunks) {
  SeedJobs(1201);
  CollectingWriter writer;
  // With chunks of at most 500 rows, 1201 rows arrive as 500 + 500 + 201, which is three chunks.
  ASSERT_EQ(Open(*connection_, "dqryStAll", json::array({0.0, -1}), writer).errorCode, 0);
  EXPECT_EQ(writer.rows.size(), 1201u);
  EXPECT_EQ(writer.chunks, 3u);
  EXPECT_LE(writer.largestChunk, 500u);
  // Column 1 holds the page count, and job 1201 has the most pages, so it comes first.
  EXPECT_EQ(writer.rows.front()[1], 1201);  // most pages first
}

// The peer stops reading after the first chunk: the writer commits while the
// stream runs, and afterwards no reader holds back a full checkpoint.
TEST_F(MethodsDatasetsTest, AnAbandonedStreamEndsAndReleasesItsReader) {
  SeedJobs(1500);
  CollectingWriter writer;
  writer.refuseAt = 1;
  int machine = 0;
  // The write through dLocal_ happens while the first chunk is being delivered. A positive id
  // shows the write went through with the stream still open.
  writer.onChunk = [&] { machine = dLocal_.FindOrCreateMachine("MIDSTREAM"); };
  EXPECT_NE(Open(*connection_, "dqryStAll", json::array({0.0, -1}), writer).errorCode, 0);
  EXPECT_EQ(writer.chunks, 1u);
  EXPECT_GT(machine, 0);
  // SQLite's wal_checkpoint returns one row whose first column is 1 when a reader blocked the
  // checkpoint. 0 therefore means the abandoned stream let go of its snapshot.
  store::Statement checkpoint = seed_->Prepare("PRAGMA wal_checkpoint(TRUNCATE)");
  ASSERT_EQ(checkpoint.Step(), store::StepResult::kRow) << checkpoint.error();
  EXPECT_EQ(checkpoint.ColumnInt(0), 0) << "a reader still holds its snapshot";
}

// The events have types 2, 3, 4 and 4. The filter persists on the connection from case to case.
// The call with 7 is ignored and leaves the earlier 1 (every type), so all 4 events show. An
// explicit parameter of 4 overrides the stored filter of 2 and gives 2 rows. A null parameter
// falls back to that filter and gives the single type-2 event.
TEST_F(MethodsDatasetsTest, FilterViewEventsSetsTheConnectionsEventFilter) {
  Seed(
      "INSERT INTO PrintEvents (PrinterID, MessageID, DateAndTime, Type) VALUES "
      "(0, 15, 45000, 2), (0, 16, 45001, 3), (0, 17, 45002, 4), (0, 18, 45003, 4);");
  const struct {
    json filterValue;  // null: no filter call before the open
    json params;
    std::size_t rows;
  } cases[] = {
      {json(), json::array(), 4},     {4, json::array(), 2},      {3, json::array(), 1},
      {1, json::array(), 4},          {7, json::array(), 4},      {2, json::array({4}), 2},
      {2, json::array({nullptr}), 1}, {0, json::array(), 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filterValue.dump() + " " + c.params.dump());
    if (!c.filterValue.is_null()) Ok("FilterViewEvents", json::array({c.filterValue}));
    CollectingWriter writer;
    ASSERT_EQ(Open(*connection_, "dqryViewEvents", c.params, writer).errorCode, 0);
    EXPECT_EQ(writer.rows.size(), c.rows);
  }
  // another console's list is its own
  Ok("FilterViewEvents", json::array({4}));
  // A fresh connection starts with no filter and sees all 4 events, even though the first
  // connection just set type 4.
  auto other = Connect();
  CollectingWriter writer;
  ASSERT_EQ(Open(*other, "dqryViewEvents", json::array(), writer).errorCode, 0);
  EXPECT_EQ(writer.rows.size(), 4u);
}

TEST_F(MethodsDatasetsTest, FilterSearchKeywordSearchesLiterallyAndRegistersWhatItNames) {
  // Pages 3 and 4 become 'A_B 50%' and page 5 becomes 'axb 50x', so only a literal match on "_"
  // and "%" can tell them apart.
  SeedJobs(12);
  Seed("UPDATE Jobs SET Document = 'A_B 50%' WHERE PrintPages IN (3, 4); UPDATE Jobs SET Document = 'axb 50x' "
       "WHERE PrintPages = 5;");
  const struct {
    int command;
    const char* objName;
    const char* keyword;
    std::size_t rows;
  } cases[] = {
      {1, "", "%a_b 50%%", 2},  // literal "_" and "%", either case
      {1, "", "%DOC 1%", 4},    // doc 1, doc 10, doc 11, doc 12
      {3, "P1", "%a_b%", 1},    // page 3 is on P1
      {2, "Office", "%A_B%", 2},
      {2, "Lab", "%%", 0},      // a new, empty printer group
      {3, "\\\\SRV\\New", "%%", 0},
  };
  // Each search filter replaces the previous one. Commands 2 and 3 register "Lab" and the printer
  // named \\SRV\New, which is why both ids exist afterwards.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.objName) + " " + c.keyword);
    Ok("FilterSearchKeyword", json::array({c.command, c.objName, c.keyword}));
    CollectingWriter writer;
    ASSERT_EQ(Open(*connection_, "dqrySearch", json::array(), writer).errorCode, 0);
    EXPECT_EQ(writer.rows.size(), c.rows);
  }
  EXPECT_GT(dLocal_.PrinterIdByName("\\\\SRV\\New"), 0);
  EXPECT_GT(dLocal_.PrinterGroupIdByName("Lab", false), 0);
  // Command 0 drops the filter, and the search then returns all 12 jobs.
  Ok("FilterSearchKeyword", json::array({0, "", ""}));
  CollectingWriter all;
  ASSERT_EQ(Open(*connection_, "dqrySearch", json::array(), all).errorCode, 0);
  EXPECT_EQ(all.rows.size(), 12u);

  // Seven values plus eight flags make 15 parameters. The handler ignores them all and still
  // answers successfully.
  json request = json::array({nullptr, "alice", nullptr, nullptr, "PC1", 45000.0, 45010.0});
  for (int i = 0; i < 8; ++i) request.push_back(true);
  EXPECT_EQ(Ok("GetStRequest", request), json::object());
}

}  // namespace
}  // namespace vpas::remote
