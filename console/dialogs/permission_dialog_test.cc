// Tests of the permission dialog: its boxes, loading the stored mask on show, and storing it on OK.
#include "console/dialogs/permission_dialog.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QPushButton>
#include <optional>
#include <string>

#include "console/connection/prompts.h"
#include "console/connection/scripted_server.h"
#include "console/dialogs/dialogs_test_support.h"
#include "console/dialogs/permission_mask.h"

namespace vpas::console {
namespace {

using nlohmann::json;
using testing::Child;

// Object name, caption and bit of each box, in the dialog's order.
const struct {
  // The test keeps its own copy of the table, so it checks the dialog's names, captions and bits
  // instead of reusing them.
  const char* name;
  const char* caption;
  int bit;
} kBoxes[] = {
    {"cboxPrinters", "Printers management", 1}, {"cboxJobs", "Documents management", 2},
    {"cboxUsers", "Users account management", 4}, {"cboxStatistic", "View statistics", 8},
    {"cboxSearch", "Search by keyword", 16},     {"cboxEvents", "View events", 32},
    {"cboxOptions", "Edit options", 64},         {"cboxPapers", "Edit papers cost", 128},
};

class PermissionDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every helper dereferences these lookups, so all eight boxes must exist before any test runs.
    for (const auto& box : kBoxes) ASSERT_NE(Child<QCheckBox>(dialog, box.name), nullptr);
  }

  // The ticked boxes as bits, read from the widgets rather than through Mask().
  int Ticked() {
    int mask = 0;
    // The ticks are read straight from the widgets, so a wrong Mask() cannot hide a wrong tick.
    for (const auto& box : kBoxes) mask |= Child<QCheckBox>(dialog, box.name)->isChecked() ? box.bit : 0;
    return mask;
  }
  void Tick(int mask) {
    for (const auto& box : kBoxes) Child<QCheckBox>(dialog, box.name)->setChecked((mask & box.bit) != 0);
  }

  testing::ScriptedServer server;
  testing::RecordingPrompts prompts;
  TfrmUsrPerm dialog{server, prompts};
};

TEST_F(PermissionDialogTest, BoxesInOrder) {
  EXPECT_EQ(dialog.objectName(), QStringLiteral("frmUsrPerm"));
  EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Restricted access permissions"));
  EXPECT_EQ(Child<QPushButton>(dialog, "btnOK")->text(), QStringLiteral("OK"));
  EXPECT_EQ(Child<QPushButton>(dialog, "btnCancel")->text(), QStringLiteral("Cancel"));
  // The boxes are compared by position, which checks both their order and that no ninth box
  // exists.
  const QList<QCheckBox*> boxes = dialog.findChildren<QCheckBox*>();
  ASSERT_EQ(boxes.size(), static_cast<qsizetype>(std::size(kBoxes)));
  for (std::size_t i = 0; i < std::size(kBoxes); ++i) {
    SCOPED_TRACE(kBoxes[i].name);
    EXPECT_EQ(boxes[i]->objectName(), QString::fromLatin1(kBoxes[i].name));
    EXPECT_EQ(boxes[i]->text(), QString::fromLatin1(kBoxes[i].caption));
  }
}

TEST_F(PermissionDialogTest, OkStoresTheTickedBoxesAsDecimalText) {
  const struct {
    const char* name;
    int ticked;
    const char* stored;
  } kCases[] = {
      {"all eight", 255, "255"},
      {"none", 0, "0"},
      {"printers, users, events", 1 | 4 | 32, "37"},
      {"papers alone", 128, "128"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    json saved;
    // The handler is replaced in each case, so saved holds only that case's parameters.
    server.Answers("SaveRegKeyStrPW", [&saved](const json& params) {
      saved = params;
      return json{{"return", true}};
    });
    // A value neither accept() nor reject() sets. After the click, Accepted proves that OnOk ran
    // accept().
    dialog.setResult(-7);
    Tick(c.ticked);
    EXPECT_EQ(dialog.Mask(), c.ticked);
    Child<QPushButton>(dialog, "btnOK")->click();
    // The stored value is the decimal text of the mask. For example, 1 | 4 | 32 is sent as "37",
    // followed by the product key and value name.
    EXPECT_EQ(saved, json::array({c.stored, "VexlorPrintAdmin4.0", "Perm"}));
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
  }
  EXPECT_TRUE(prompts.shown.empty());
}

TEST_F(PermissionDialogTest, FailedSaveIsReportedAndTheDialogStillCloses) {
  const struct {
    const char* name;
    std::optional<json> answer;  // none: the call fails
  } kCases[] = {{"server says false", json(false)}, {"call failed", std::nullopt}, {"not a boolean", json(1)}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    prompts.shown.clear();
    if (c.answer) {
      server.Returns("SaveRegKeyStrPW", *c.answer);
    } else {
      server.Fails("SaveRegKeyStrPW");
    }
    dialog.setResult(-7);
    // OnOk is called directly, without showing the dialog, because only the save and the prompt
    // are under test.
    dialog.OnOk();
    ASSERT_EQ(prompts.shown.size(), 1u);
    EXPECT_EQ(prompts.shown[0].icon, PromptIcon::kError);
    EXPECT_EQ(prompts.shown[0].caption, QStringLiteral("Vexlor Print Admin Console"));
    EXPECT_EQ(prompts.shown[0].text, QStringLiteral("Unable to change settings. Please check registry permissions"));
    // The dialog still closes with accept() after the error has been shown.
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
  }
}

TEST_F(PermissionDialogTest, ShowTicksTheStoredMask) {
  // The boxes ticked before each show, 2 | 8 | 64 = 74. Only cases that leave the boxes untouched
  // should end with this value.
  constexpr int kBefore = 2 | 8 | 64;
  const struct {
    const char* name;
    std::optional<json> stored;  // none: the call fails
    int ticked;
  } kCases[] = {
      {"bits 1, 4 and 32", json("37"), 1 | 4 | 32},
      {"zero clears every box", json("0"), 0},
      {"all eight", json("255"), 255},
      {"bits above the eight are ignored", json("511"), 255},
      {"not a number unlocks nothing", json("abc"), 0},
      {"empty keeps the boxes as they were", json(""), kBefore},
      {"failed read keeps the boxes as they were", std::nullopt, kBefore},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    json asked;
    if (c.stored) {
      server.Answers("LoadRegKeyStrPW", [&](const json& params) {
        asked = params;
        return json{{"return", *c.stored}};
      });
    } else {
      server.Fails("LoadRegKeyStrPW");
    }
    // Hiding and showing again makes a non-spontaneous show, so Load runs on every pass.
    dialog.hide();
    Tick(kBefore);
    dialog.show();
    EXPECT_EQ(Ticked(), c.ticked);
    if (c.stored) {
      // The load asks for the same key and value name that OK stores under.
      EXPECT_EQ(asked, json::array({"VexlorPrintAdmin4.0", "Perm"}));
    }
  }
}

TEST_F(PermissionDialogTest, CancelStoresNothing) {
  dialog.show();
  Tick(255);
  Child<QPushButton>(dialog, "btnCancel")->click();
  EXPECT_EQ(dialog.result(), QDialog::Rejected);
  EXPECT_EQ(server.Count("SaveRegKeyStrPW"), 0);
}

TEST(ParseMaskTest, DecimalTextOnly) {
  const struct {
    const char* text;
    std::optional<int> value;
  } kCases[] = {{"37", 37}, {"0", 0}, {"255", 255}, {"", std::nullopt},
                {"abc", std::nullopt}, {"12ab", std::nullopt}, {" 5", std::nullopt}, {"0x1F", std::nullopt}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseMask(c.text), c.value);
  }
}

}  // namespace
}  // namespace vpas::console
