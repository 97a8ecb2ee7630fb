// The 21 dataset providers over read-only connections of their own, and the pool those connections come from.
//
// Design note. A provider's statement is composed from fixed pieces only: a
// fixed select-and-join text, one fixed condition per optional filter (added
// when its value is not -1), and one ordering taken from the provider's
// allow-list. Every value, the search keyword included, is a bound
// parameter, so nothing a console sends ever becomes SQL text. Lookup fields
// are correlated sub-selects, so a duplicate lookup row never doubles a job.
// Readers are opened read-only on the database file in WAL mode, where a read
// transaction never blocks the writer of TdLocal; a stream that stops early
// finalises its statement, which ends its read transaction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "server/store/sqlite.h"

namespace vpas::store {

// How a field's values are typed. kBoolean values are -1 (true) or 0.
enum class DatasetFieldKind { kInteger, kFloat, kString, kDateTime, kBoolean };

// "integer", "float", "string", "datetime", "boolean".
std::string_view DatasetFieldKindName(DatasetFieldKind kind);

struct DatasetField {
  std::string_view name;
  DatasetFieldKind kind;
  int size = 0;                 // characters of a string field; 0 otherwise
  std::string_view label = {};  // the column caption; empty: the name
};

// One parameter value as a console sent it: not given, an integer (I4), a
// date (automation date) or a text.
using DatasetValue = std::variant<std::monostate, std::int64_t, double, std::string>;

// Receives one provider's answer: the fields once, then each row with its
// columns in field order. Either returning false stops the provider.
class DatasetSink {
 public:
  virtual ~DatasetSink() = default;
  virtual bool Header(std::span<const DatasetField> fields) = 0;
  virtual bool Row(const Statement& row) = 0;
};

// Why a provider did not run to its end.
enum class DatasetOutcome {
  kDone,        // every row was handed over
  kStopped,     // the sink refused a header or a row
  kBadRequest,  // an unknown provider, or an OrderParam outside its list; nothing was read
  kFailed,      // the database failed; error says why
};

// Runs provider `name` with `params` in its contract order (missing trailing
// values count as not given). An integer filter of -1 or not given, and a
// date filter whose integer part is -1 (29 December 1899) or not given, drops
// its condition; a value without that rule that is not given is bound as NULL
// and so matches nothing. OrderParam not given means "Documents". SearchText
// is the console's "%keyword%": one leading and one trailing "%" are
// removed and the rest is found as a literal part of the title, "%", "_"
// and "\" included, ignoring ASCII case. Sums over no rows read 0.
DatasetOutcome RunDataset(Connection& reader, std::string_view name, std::span<const DatasetValue> params,
                          DatasetSink& sink, std::string& error);

// Whether a provider of that name exists here.
bool HasDatasetProvider(std::string_view name);

// The read-only connections of the datasets on one database file: at most
// `keep` idle ones are kept for the next call; more calls at once each open
// their own. Thread-safe.
class DatasetReader {
 public:
  explicit DatasetReader(std::string path, std::size_t keep = 4);
  ~DatasetReader();
  DatasetReader(const DatasetReader&) = delete;
  DatasetReader& operator=(const DatasetReader&) = delete;

  // A connection lent for one call; it goes back to the pool when the lease
  // ends (after every statement on it has been destroyed).
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Connection* get() const { return connection_.get(); }
    explicit operator bool() const { return connection_ != nullptr; }

   private:
    friend class DatasetReader;
    Lease(DatasetReader* owner, std::unique_ptr<Connection> connection)
        : owner_(owner), connection_(std::move(connection)) {}
    DatasetReader* owner_ = nullptr;
    std::unique_ptr<Connection> connection_;
  };

  // An idle connection or a new one; an empty lease with `error` when the
  // file cannot be opened.
  Lease Acquire(std::string& error);
  const std::string& path() const { return path_; }

 private:
  void Return(std::unique_ptr<Connection> connection);

  const std::string path_;
  const std::size_t keep_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Connection>> idle_;  // guarded by mutex_
};

}  // namespace vpas::store
