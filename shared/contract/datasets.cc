// The dataset providers and the parameters consoles open them with.
#include "shared/contract/method_tables.h"

namespace vpas::contract::tables {
namespace {

using enum Kind;

constexpr DatasetParam kSearch[] = {{"PrnID", kI4}, {"PrnGroupID", kI4}, {"SearchText", kBstr}};
constexpr DatasetParam kSearchUsr[] = {{"OwnerID", kI4}, {"OwnerGroupID", kI4}, {"SearchText", kBstr}};
constexpr DatasetParam kViewEvents[] = {{"ParamType", kI4}};
constexpr DatasetParam kUsers[] = {{"IDGroup", kI4}};
constexpr DatasetParam kStAll[] = {{"CurrentDate", kDate}, {"IDPrinter", kI4}};
constexpr DatasetParam kStByDay[] = {{"CurrentDate", kDate}};
constexpr DatasetParam kStByUser[] = {{"IDOwner", kI4}, {"IDPrinter", kI4},   {"bDate", kDate},
                                      {"eDate", kDate}, {"PrnGroupID", kI4}, {"OrderParam", kBstr}};
constexpr DatasetParam kStByUsers[] = {{"IDPrinter", kI4}, {"IDGroup", kI4},    {"bDate", kDate},
                                       {"eDate", kDate},   {"PrnGroupID", kI4}, {"OrderParam", kBstr}};
constexpr DatasetParam kStByGroups[] = {{"IDPrinter", kI4},  {"bDate", kDate},     {"eDate", kDate},
                                        {"PrnGroupID", kI4}, {"UsrGroupID", kI4}, {"OrderParam", kBstr}};
constexpr DatasetParam kStByPrinters[] = {
    {"IDPrinter", kI4}, {"bDate", kDate}, {"eDate", kDate}, {"PrnGroupID", kI4}, {"OrderParam", kBstr}};
// Consoles never open it; these are the parameters its query text uses.
constexpr DatasetParam kStByMachines[] = {{"IDPrinter", kI4}, {"bDate", kDate}, {"eDate", kDate}};
constexpr DatasetParam kStByActivity[] = {
    {"DateFrom", kDate}, {"DateTo", kDate}, {"IDPrinter", kI4}, {"PrnGroupID", kI4}};
constexpr DatasetParam kStByActivityUsr[] = {
    {"DateFrom", kDate}, {"DateTo", kDate}, {"IDUser", kI4}, {"UsrGroupID", kI4}};
constexpr DatasetParam kPaperFormats[] = {{"ReferenceIDParam", kI4}};
constexpr DatasetParam kCustomPaperCost[] = {{"ReferenceIDParam", kI4}, {"PrinterIDParam", kI4}};
constexpr DatasetParam kRejectListUsr[] = {{"ListIDUsr", kI4}};
constexpr DatasetParam kRejectListGrp[] = {{"ListIDGrp", kI4}};

// Open to all: what every console reads while it loads its trees, its status
// bar, its last events and its paper format list. Print activity charts are
// an options page; the machine list serves quota notices and the rule editor.
constexpr Dataset kDatasets[] = {
    {"dqrySearch", kSearch, kSearchBit},
    {"dqrySearchUsr", kSearchUsr, kSearchBit},
    {"dqryViewEvents", kViewEvents, kEventsBit},
    {"dqryLastEvents", {}, kAnyConsole},
    {"dqryUsers", kUsers, kUsersBit},
    {"dqryAllUsers", {}, kAnyConsole},
    {"dqryAllGroups", {}, kAnyConsole},
    {"dqryNewMachine", {}, kUsersBit | kOptionsBit},
    {"dqryStAll", kStAll, kStatisticsBit},
    {"dqryStByDay", kStByDay, kAnyConsole},
    {"dqryStByUser", kStByUser, kStatisticsBit},
    {"dqryStByUsers", kStByUsers, kStatisticsBit},
    {"dqryStByGroups", kStByGroups, kStatisticsBit},
    {"dqryStByPrinters", kStByPrinters, kStatisticsBit},
    {"dqryStByMachines", kStByMachines, kStatisticsBit},
    {"dqryStByActivity", kStByActivity, kOptionsBit},
    {"dqryStByActivityUsr", kStByActivityUsr, kOptionsBit},
    {"dqryPaperFormats", kPaperFormats, kAnyConsole},
    {"dqryCustomPaperCost", kCustomPaperCost, kPaperCostsBit},
    {"dqryPrnRejectListUsr", kRejectListUsr, kUsersBit},
    {"dqryPrnRejectListGrp", kRejectListGrp, kUsersBit},
};

}  // namespace

std::span<const Dataset> DatasetTable() { return kDatasets; }

}  // namespace vpas::contract::tables
