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
    Offers offers;
    offers.*c.offer = true;
    emit w.engine->offersChanged(offers);
    ExpectButtons(w, c.buttons);
  }
  emit w.engine->offersChanged(Offers{});
  ExpectButtons(w, {false, false, false, false});
}

// The buttons follow the device held: all four with the running firmware, Start Program and
// Security with the updater, none once it has gone (panel 1 says so again).
TEST_F(DetectionWindowTest, ButtonsFollowTheDeviceHeld) {
  struct Case {
    const char* name;
    std::uint16_t product;
    const char* panel1;
    Buttons held;
  };
  const Case cases[] = {
      {"running firmware", kRunProduct, "Detect Run HID", {true, true, true, true}},
      {"updater", kUpdateProduct, "Detect Update HID", {true, false, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TfmIsp& w = MakeWindow();
    RunFor(20);
    ExpectButtons(w, {false, false, false, false});
    auto device = PlugDevice(c.product);
    ASSERT_TRUE(WaitForPanel1(QLatin1String(c.panel1)));
    ExpectButtons(w, c.held);
    bus.Unplug(device);
    ASSERT_TRUE(WaitForPanel1(QStringLiteral("No Device")));
    ExpectButtons(w, {false, false, false, false});
    EXPECT_FALSE(w.engine->HeldDevice().has_value());
    DestroyWindow();
  }
}

}  // namespace
}  // namespace varnel::testing
