// For tests: the rows of a query as a second connection sees them, so only committed data counts.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "server/store/sqlite.h"

namespace vpas::store {

// Every column as text; an empty list (with a test failure) when the file or the query cannot be read.
inline std::vector<std::vector<std::string>> CommittedRows(const std::string& path, const std::string& sql) {
  std::string error;
  auto reader = Connection::Open(path, OpenMode::kReadOnly, error);
  EXPECT_NE(reader, nullptr) << error;
  std::vector<std::vector<std::string>> rows;
  if (!reader) return rows;
  Statement query = reader->Prepare(sql);
  EXPECT_TRUE(query.valid()) << reader->error();
  while (query.Step() == StepResult::kRow) {
    std::vector<std::string> row;
    for (int i = 0; i < query.ColumnCount(); ++i) row.push_back(query.ColumnText(i));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace vpas::store
