// One view over the parts of the method table, with look-ups by name and dispatch id.
#include "shared/contract/contract.h"

#include <unordered_map>
#include <vector>

#include "shared/contract/method_tables.h"

namespace vpas::contract {
namespace {

// all holds every row of the three parts in order, and byName and byId point into its elements, so
// all must not grow after those maps are filled.
struct MethodIndex {
  std::vector<Method> all;
  std::unordered_map<std::string_view, const Method*> byName;
  std::unordered_map<int, const Method*> byId;
};

// Built on first use; a function-local static so that no other static
// initialiser can see it half made.
const MethodIndex& Index() {
  // The lambda runs once, and the language makes initialising a local static safe across threads,
  // so concurrent first calls all see one finished index.
  static const MethodIndex index = [] {
    MethodIndex built;
    // Printer, user and then server rows are appended in that order, which is the order Methods()
    // reports.
    for (auto part : {tables::PrinterMethods(), tables::UserMethods(), tables::ServerMethods()}) {
      built.all.insert(built.all.end(), part.begin(), part.end());
    }
    // The maps are filled only after all is complete, because appending could reallocate and move
    // the rows. emplace keeps the first entry for a repeated name or id, so a duplicate row would
    // be reachable only through Methods().
    for (const Method& method : built.all) {
      built.byName.emplace(method.name, &method);
      built.byId.emplace(method.dispId, &method);
    }
    // Returning the local either elides it or moves it, and a moved vector keeps its buffer, so
    // the stored pointers stay valid.
    return built;
  }();
  return index;
}

}  // namespace

// "?" covers a value outside the listed enumerators, such as one cast from an integer.
std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kI4: return "I4";
    case Kind::kInt: return "INT";
    case Kind::kI8: return "I8";
    case Kind::kBool: return "BOOL";
    case Kind::kBstr: return "BSTR";
    case Kind::kR8: return "R8";
    case Kind::kCy: return "CY";
    case Kind::kDate: return "DATE";
    case Kind::kVariant: return "VARIANT";
  }
  return "?";
}

std::string_view AreaName(Area area) {
  switch (area) {
    case Area::kConnection: return "Connection";
    case Area::kPrinters: return "Printers";
    case Area::kDeviceQueries: return "DeviceQueries";
    case Area::kPrinterGroups: return "PrinterGroups";
    case Area::kJobs: return "Jobs";
    case Area::kUsers: return "Users";
    case Area::kUserGroups: return "UserGroups";
    case Area::kQuotaLists: return "QuotaLists";
    case Area::kScans: return "Scans";
    case Area::kMonitors: return "Monitors";
    case Area::kDatasetFilters: return "DatasetFilters";
    case Area::kSettings: return "Settings";
    case Area::kRegistry: return "Registry";
    case Area::kRules: return "Rules";
    case Area::kPaper: return "Paper";
    case Area::kEvents: return "Events";
    case Area::kMaintenance: return "Maintenance";
  }
  return "?";
}

// The span views the static vector, so it stays valid for the life of the process.
std::span<const Method> Methods() { return Index().all; }

// A hash look-up on the exact characters of name, so case and trailing spaces must match.
const Method* FindMethod(std::string_view name) {
  const auto& byName = Index().byName;
  auto found = byName.find(name);
  return found == byName.end() ? nullptr : found->second;
}

const Method* FindMethod(int dispId) {
  const auto& byId = Index().byId;
  auto found = byId.find(dispId);
  return found == byId.end() ? nullptr : found->second;
}

// Reads the dataset table directly; datasets are not part of the index.
std::span<const Dataset> Datasets() { return tables::DatasetTable(); }

// A linear scan in table order that returns the first exact match, or nullptr when there is none.
const Dataset* FindDataset(std::string_view name) {
  for (const Dataset& dataset : tables::DatasetTable()) {
    if (dataset.name == name) return &dataset;
  }
  return nullptr;
}

}  // namespace vpas::contract
