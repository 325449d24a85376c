// The window's side of detection: its buttons and status bar follow what the engine offers and
// holds.
#include <QLabel>
#include <QPushButton>

#include "tests/app/app_fixture.h"

namespace varnel::testing {
namespace {

using app::TfmIsp;
using engine::Offers;

struct Buttons {
  bool security;
  bool dsp;
  bool mcu;
  bool start;
};

void ExpectButtons(const TfmIsp& w, Buttons expected) {
  EXPECT_EQ(w.bnSecurity->isEnabled(), expected.security) << "Security";
  EXPECT_EQ(w.bnDspPorgram->isEnabled(), expected.dsp) << "Dsp Prog";
  EXPECT_EQ(w.bnMcuProgram->isEnabled(), expected.mcu) << "Mcu Prog";
  EXPECT_EQ(w.btnStartProgram->isEnabled(), expected.start) << "Start Program";
}

class DetectionWindowTest : public AppFixture {};

// Each command the engine offers enables its own button and no other.
TEST_F(DetectionWindowTest, EachOfferEnablesItsOwnButton) {
  TfmIsp& w = MakeWindow();
  RunFor(20);
  struct Case {
    const char* name;
    bool Offers::*offer;
    Buttons buttons;
  };
  const Case cases[] = {
      {"security", &Offers::security, {true, false, false, false}},
      {"dsp", &Offers::dsp, {false, true, false, false}},
      {"mcu", &Offers::mcu, {false, false, true, false}},
      {"start", &Offers::start, {false, false, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Case& other : cases) {
      w.engine->Offer(other.offer, false);
    }
    w.engine->Offer(c.offer, true);
    ExpectButtons(w, c.buttons);
  }
}

// The engine's device change with nothing held: panel 1 shows "No Device" again, whatever it
// showed, and only Security and Start Program stay enabled.
TEST_F(DetectionWindowTest, SystemDeviceChangeWithNothingHeldLeavesSecurityAndStart) {
  TfmIsp& w = MakeWindow();
  RunFor(20);
  for (bool Offers::*offer : {&Offers::security, &Offers::start, &Offers::dsp, &Offers::mcu}) {
    w.engine->Offer(offer, true);
  }
  w.sbPanel1->setText("something else");
  w.engine->OnSystemDeviceChange();
  EXPECT_EQ(w.Panel1(), "No Device");
  ExpectButtons(w, {true, false, false, true});
}

}  // namespace
}  // namespace varnel::testing
