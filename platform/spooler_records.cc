// Calendar moments of job records and notification items.
#include "platform/spooler_records.h"

#include <ctime>

namespace vpas::platform {

// Converts a moment into the spooler's calendar shape in UTC, and builds the notification items
// that describe a printer or one job. AppendPrinterItems and AppendJobItems only push onto the
// vector they are given, so repeated calls gather into one list. None of the functions keep state
// between calls.
SystemTime SystemTimeFromUtc(std::chrono::system_clock::time_point moment) {
  // Floor rather than truncation keeps the millisecond part non-negative before the epoch: -0.25 s
  // floors to -1 s, leaving 750 ms.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(moment);
  const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(moment - seconds).count();
  const std::time_t whole = static_cast<std::time_t>(seconds.time_since_epoch().count());
  // Zero-initialised and then filled by gmtime_r in UTC, not local time.
  std::tm parts{};
  ::gmtime_r(&whole, &parts);
  SystemTime time;
  // tm counts years from 1900, months from 0 and weekdays from Sunday as 0; only year and month
  // are shifted here.
  time.year = static_cast<uint16_t>(parts.tm_year + 1900);
  time.month = static_cast<uint16_t>(parts.tm_mon + 1);
  time.dayOfWeek = static_cast<uint16_t>(parts.tm_wday);
  time.day = static_cast<uint16_t>(parts.tm_mday);
  time.hour = static_cast<uint16_t>(parts.tm_hour);
  time.minute = static_cast<uint16_t>(parts.tm_min);
  time.second = static_cast<uint16_t>(parts.tm_sec);
  // After the floor this is always 0 to 999.
  time.milliseconds = static_cast<uint16_t>(milliseconds);
  return time;
}

// Status comes first, then the job count; neither item sets id.
void AppendPrinterItems(uint32_t status, uint32_t jobCount, std::vector<NotifyItem>& items) {
  NotifyItem statusItem;
  statusItem.type = NotifyType::kPrinter;
  statusItem.field = kPrinterFieldStatus;
  statusItem.number = status;
  items.push_back(statusItem);
  NotifyItem count;
  count.type = NotifyType::kPrinter;
  count.field = kPrinterFieldCJobs;
  count.number = jobCount;
  items.push_back(count);
}

void AppendJobItems(const JobInfo2& info, const std::string& portName, uint32_t position, uint32_t bytesPrinted,
                    std::vector<NotifyItem>& items) {
  // Both helpers stamp the job id and leave type at its default, kJob.
  const auto text = [&](uint16_t field, const std::string& value) {
    NotifyItem item;
    item.field = field;
    item.id = info.JobId;
    item.text = value;
    items.push_back(std::move(item));
  };
  const auto number = [&](uint16_t field, uint32_t value) {
    NotifyItem item;
    item.field = field;
    item.id = info.JobId;
    item.number = value;
    items.push_back(std::move(item));
  };
  text(kJobFieldPrinterName, info.PrinterName);
  text(kJobFieldMachineName, info.MachineName);
  // The port name comes from the caller because JobInfo2 has no port field.
  text(kJobFieldPortName, portName);
  text(kJobFieldUserName, info.UserName);
  text(kJobFieldNotifyName, info.NotifyName);
  text(kJobFieldDatatype, info.Datatype);
  text(kJobFieldPrintProcessor, info.PrintProcessor);
  text(kJobFieldParameters, info.Parameters);
  text(kJobFieldDriverName, info.DriverName);
  // The DEVMODE item is pushed only when the job has one, so a job with none yields one item
  // fewer.
  if (info.devMode) {
    NotifyItem devMode;
    devMode.field = kJobFieldDevMode;
    devMode.id = info.JobId;
    devMode.devMode = info.devMode;
    items.push_back(std::move(devMode));
  }
  number(kJobFieldStatus, info.Status);
  text(kJobFieldStatusString, info.StatusText);
  text(kJobFieldDocument, info.Document);
  number(kJobFieldPriority, info.Priority);
  // The caller's position is used, not info.Position.
  number(kJobFieldPosition, position);
  NotifyItem submitted;
  submitted.field = kJobFieldSubmitted;
  submitted.id = info.JobId;
  submitted.time = info.Submitted;
  items.push_back(submitted);
  number(kJobFieldStartTime, info.StartTime);
  number(kJobFieldUntilTime, info.UntilTime);
  number(kJobFieldTime, info.Time);
  number(kJobFieldTotalPages, info.TotalPages);
  number(kJobFieldPagesPrinted, info.PagesPrinted);
  // The record's Size becomes the total bytes; bytes printed comes from the caller.
  number(kJobFieldTotalBytes, info.Size);
  number(kJobFieldBytesPrinted, bytesPrinted);
}

}  // namespace vpas::platform
