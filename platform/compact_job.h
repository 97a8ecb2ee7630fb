// Job records that many queued jobs keep at once, their common texts shared.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/spooler.h"

namespace vpas::platform {

// The texts of a job record that the jobs of a queue have in common as a
// rule; the records holding the same values share one of these.
struct JobTexts {
  std::string PrinterName;
  std::string PrintProcessor;
  std::string Parameters;
  std::string DriverName;
  std::string StatusText;
  std::optional<DevMode> devMode;  // absent: the job has no DEVMODE
  bool operator==(const JobTexts&) const = default;
};

// A few texts kept in one heap block: the ends of the texts, then their
// characters. A record that kept them as strings would hold 32 bytes for each
// (and a block of its own for any longer than 15 characters).
template <size_t N>
class PackedTexts {
 public:
  PackedTexts() = default;
  PackedTexts(const PackedTexts& other) : block_(other.block_ ? Copy(other.block_.get()) : nullptr) {}
  PackedTexts(PackedTexts&&) noexcept = default;
  PackedTexts& operator=(const PackedTexts& other) {
    if (this != &other) block_ = other.block_ ? Copy(other.block_.get()) : nullptr;
    return *this;
  }
  PackedTexts& operator=(PackedTexts&&) noexcept = default;

  std::string_view Get(size_t index) const {
    if (!block_) return {};
    const uint32_t begin = index == 0 ? 0 : End(block_.get(), index - 1);
    return {block_.get() + kHeader + begin, End(block_.get(), index) - begin};
  }
  void Set(size_t index, std::string_view text) {
    if (Get(index) == text) return;
    std::array<std::string_view, N> texts;
    for (size_t i = 0; i < N; ++i) texts[i] = i == index ? text : Get(i);
    Assign(texts);
  }
  // The texts may be this object's own.
  void Assign(const std::array<std::string_view, N>& texts) {
    size_t total = 0;
    for (std::string_view text : texts) total += text.size();
    if (total == 0) {
      block_.reset();
      return;
    }
    auto block = std::make_unique_for_overwrite<char[]>(kHeader + total);
    uint32_t end = 0;
    for (size_t i = 0; i < N; ++i) {
      std::copy_n(texts[i].data(), texts[i].size(), block.get() + kHeader + end);  // an empty text may have no data
      end += static_cast<uint32_t>(texts[i].size());
      std::memcpy(block.get() + i * sizeof(uint32_t), &end, sizeof end);
    }
    block_ = std::move(block);
  }

 private:
  static constexpr size_t kHeader = N * sizeof(uint32_t);
  static uint32_t End(const char* block, size_t index) {
    uint32_t end;
    std::memcpy(&end, block + index * sizeof(uint32_t), sizeof end);
    return end;
  }
  static std::unique_ptr<char[]> Copy(const char* block) {
    const size_t size = kHeader + End(block, N - 1);
    auto copy = std::make_unique_for_overwrite<char[]>(size);
    std::memcpy(copy.get(), block, size);
    return copy;
  }

  std::unique_ptr<char[]> block_;  // null: every text empty
};

// A queued job's record kept for long: the fields of its JOB_INFO_2 that are
// the job's own, its texts packed, and the common texts shared, so that a
// queue of a thousand held jobs does not keep a thousand copies of the same
// printer, driver and DEVMODE.
class CompactJob {
 public:
  uint32_t JobId = 0;
  uint32_t Status = 0;  // JobStatus bits
  uint32_t Priority = 1;
  uint32_t Position = 0;
  uint32_t StartTime = 0;
  uint32_t UntilTime = 0;
  uint32_t TotalPages = 0;
  uint32_t Size = 0;
  uint32_t Time = 0;
  uint32_t PagesPrinted = 0;
  SystemTime Submitted;
  std::shared_ptr<const JobTexts> texts;  // null: every common text empty

  std::string_view MachineName() const { return own_.Get(kMachineName); }
  std::string_view UserName() const { return own_.Get(kUserName); }
  std::string_view NotifyName() const { return own_.Get(kNotifyName); }
  std::string_view Document() const { return own_.Get(kDocument); }
  std::string_view Datatype() const { return own_.Get(kDatatype); }
  void SetMachineName(std::string_view text) { own_.Set(kMachineName, text); }
  void SetUserName(std::string_view text) { own_.Set(kUserName, text); }
  void SetNotifyName(std::string_view text) { own_.Set(kNotifyName, text); }
  void SetDocument(std::string_view text) { own_.Set(kDocument, text); }
  void SetDatatype(std::string_view text) { own_.Set(kDatatype, text); }
  void SetOwnTexts(std::string_view machineName, std::string_view userName, std::string_view notifyName,
                   std::string_view document, std::string_view datatype) {
    own_.Assign({machineName, userName, notifyName, document, datatype});
  }

  const JobTexts& Texts() const;
  JobInfo2 Full() const;

 private:
  enum : size_t { kMachineName, kUserName, kNotifyName, kDocument, kDatatype, kOwnTexts };
  PackedTexts<kOwnTexts> own_;
};

// Hands out the common texts of job records: a value met lately is shared,
// not made again. The few values it remembers are also those a notification
// round passes through while it fills in a new job one field after another.
class JobTextsPool {
 public:
  std::shared_ptr<const JobTexts> Share(JobTexts texts);

 private:
  static constexpr size_t kKept = 8;
  std::array<std::shared_ptr<const JobTexts>, kKept> kept_;
  size_t next_ = 0;
};

// The record kept of a job.
CompactJob CompactJobOf(JobInfo2 job, JobTextsPool& pool);
// One common text (or the DEVMODE) of a record changed.
template <typename Value>
void SetJobText(CompactJob& job, Value JobTexts::*field, const std::type_identity_t<Value>& value, JobTextsPool& pool) {
  if (job.Texts().*field == value) return;
  JobTexts texts = job.Texts();
  texts.*field = value;
  job.texts = pool.Share(std::move(texts));
}

}  // namespace vpas::platform
