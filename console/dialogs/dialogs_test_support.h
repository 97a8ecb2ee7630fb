// Finding a dialog's controls by object name in the dialogs' tests.
#pragma once

#include <gtest/gtest.h>

#include <QObject>
#include <QString>

namespace vpas::console::testing {

// The named child; a missing one fails the test and is null, so the caller
// asserts before touching it.
template <typename T>
T* Child(const QObject& parent, const char* name) {
  T* child = parent.findChild<T*>(QString::fromLatin1(name));
  if (child == nullptr) ADD_FAILURE() << "no child named " << name;
  return child;
}

}  // namespace vpas::console::testing
