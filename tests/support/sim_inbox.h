// Handing a job to the simulated spooler through a queue's inbox folder, as the tests do.
#pragma once

#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"

namespace vpas::testing {

// Puts a job into the inbox folder `inbox` the way a printing client must: the
// data file `dataName` first, then the job file (its settings) written in
// `scratchDir` and renamed in as <stem>.job, so the spooler never reads a job
// file that is half written or one whose data is not there yet.
inline void DropInboxJob(const std::string& inbox, const std::string& scratchDir, const std::string& dataName,
                         const std::string& data, const std::string& jobText) {
  std::filesystem::create_directories(inbox);
  WriteFileText(inbox + "/" + dataName, data);
  const std::string scratch = scratchDir + "/job.tmp";
  WriteFileText(scratch, jobText);
  std::filesystem::rename(scratch, inbox + "/" + dataName.substr(0, dataName.rfind('.')) + ".job");
}

}  // namespace vpas::testing
