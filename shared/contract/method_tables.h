// The parts of the method table, one per group of the interface, and the notation their rows share.
#pragma once

#include <span>

#include "shared/contract/contract.h"

namespace vpas::contract::tables {

// Row notation: arguments are {name, kind, kIn or kInOut}; a method row reads
// {name, dispId, arguments, result, permission, kLoggedOn or kBeforeLogon,
// kOwnThread or kHostLoop, area}.
inline constexpr bool kIn = false;
inline constexpr bool kInOut = true;
inline constexpr bool kLoggedOn = false;
inline constexpr bool kBeforeLogon = true;
inline constexpr bool kOwnThread = false;
inline constexpr bool kHostLoop = true;
inline constexpr std::optional<Kind> kNoResult = std::nullopt;

// Printers, device queries, printer groups and jobs.
std::span<const Method> PrinterMethods();
// Users, user groups, quota printer lists, scans, monitors and dataset filters.
std::span<const Method> UserMethods();
// Connection, registry, settings, rules, paper, events, maintenance and ChangePassword.
std::span<const Method> ServerMethods();

std::span<const Dataset> DatasetTable();

}  // namespace vpas::contract::tables
