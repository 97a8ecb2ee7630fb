// Snapshot records as a session's table keeps them.
#include "server/monitor/job_records.h"

#include <algorithm>
#include <utility>

namespace vpas::monitor {

SnapshotRecord::SnapshotRecord(const TDBJobInfo2& record) : SnapshotNumbers(record) {
  // The six texts go into one packed block in the order of the private enum, so the getters read
  // them back by the same index.
  texts_.Assign({record.MachineName, record.UserName, record.Document, record.Datatype, record.ColorText,
                 record.SpoolName});
}

TDBJobInfo2 SnapshotRecord::Expand() const {
  TDBJobInfo2 record;
  // Assigning through the base reference copies only the numbers; the strings are set one by one
  // below.
  static_cast<SnapshotNumbers&>(record) = *this;
  record.MachineName = MachineName();
  record.UserName = UserName();
  record.Document = Document();
  record.Datatype = Datatype();
  record.ColorText = ColorText();
  record.SpoolName = SpoolName();
  return record;
}

void JobDataTypes::assign(uint32_t id, const std::string& name) {
  // A table already holding kJobsKept jobs is emptied before the new entry is added.
  if (places_.size() >= kJobsKept) clear();
  auto known = std::find(names_.begin(), names_.end(), name);
  if (known == names_.end() && names_.size() >= kNamesKept) {
    std::vector<std::string> names;
    JobIdMap<uint16_t> jobs;
    // Rebuilds the list with only the names some job still uses, giving each job its name's new
    // place.
    places_.for_each([&](uint32_t job, uint16_t index) {
      const std::string& used = names_[index];
      auto place = std::find(names.begin(), names.end(), used);
      if (place == names.end()) place = names.insert(place, used);
      jobs.insert(job, static_cast<uint16_t>(place - names.begin()));
    });
    // When every kept name is still in use, nothing was freed, so the list and the table both
    // start again empty.
    if (names.size() >= kNamesKept) {
      names.clear();
      jobs.clear();
    }
    names_ = std::move(names);
    places_ = std::move(jobs);
    // The old iterator pointed into the replaced list, so it is reset and the name gets appended.
    known = names_.end();
  }
  if (known == names_.end()) known = names_.insert(known, name);
  places_.assign(id, static_cast<uint16_t>(known - names_.begin()));
}

}  // namespace vpas::monitor
