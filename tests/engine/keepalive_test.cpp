// After a good update the run-mode channel keeps its keep-alive going (every 3 s while at rest).
// A keep-alive whose reply is lost must not hold up the next update: Start Program pressed while
// that keep-alive still waits for its reply reaches the device and runs to its end.
#include <cstddef>
#include <string>
#include <vector>

#include "engine/texts.h"
#include "protocol/device.h"
#include "tests/common/workflow_helpers.h"
#include "tests/engine/engine_fixture.h"

namespace varnel::testing {
namespace {

using engine::Phase;
using engine::UpdateEngine;

// The framed commands the running firmware has received since the device last appeared on the
// bus (it came back from its updater), in order; their count is what the device's counting
// faults count.
std::vector<sim::LoggedRequest> FramedSinceLastAppearance(const sim::SimDevice& device) {
  const std::vector<sim::LoggedRequest> log = device.RequestLog();
  std::size_t from = 0;
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (log[i].mode == sim::Mode::Updater) from = i + 1;
  }
  std::vector<sim::LoggedRequest> framed;
  for (std::size_t i = from; i < log.size(); ++i) {
    const std::vector<std::uint8_t>& r = log[i].report;
    if (log[i].mode == sim::Mode::Run && r.size() > 6 && r[1] == 0x10 && r[2] == 0x02) {
      framed.push_back(log[i]);
    }
  }
  return framed;
}

class KeepAliveTest : public EngineFixture {};

TEST_F(KeepAliveTest, ALostKeepAliveReplyDoesNotHoldUpTheNextUpdate) {
  UpdateEngine& e = MakeEngine();
  PlugSim(false);
  ASSERT_TRUE(RunUntil([&] { return e.CurrentOffers().start; }));
  ASSERT_TRUE(Press(e, &engine::Offers::start, &UpdateEngine::StartUpdate));
  ASSERT_TRUE(WaitForOutcomes(1, 30000));
  ASSERT_TRUE(record.outcomes[0].ok()) << record.outcomes[0].text.toStdString();

  // The next framed command the firmware gets is the keep-alive: it goes unanswered.
  const std::size_t sent = FramedSinceLastAppearance(*sim).size();
  std::string error;
  ASSERT_TRUE(sim->AddFault("no-reply-run:" + std::to_string(sent + 1), &error)) << error;
  ASSERT_TRUE(RunUntil([&] { return FramedSinceLastAppearance(*sim).size() > sent; }, 10000))
      << "no keep-alive after the update";
  const std::vector<sim::LoggedRequest> framed = FramedSinceLastAppearance(*sim);
  ASSERT_EQ(framed.size(), sent + 1);
  ASSERT_EQ(framed.back().report.at(6), device::kKeepAliveCode);
  EXPECT_EQ(e.CurrentPhase(), Phase::Idle);

  // At once, while the keep-alive still waits for its reply.
  const std::size_t requestsBefore = sim->RequestLog().size();
  ASSERT_TRUE(Press(e, &engine::Offers::start, &UpdateEngine::StartUpdate));
  ASSERT_TRUE(WaitForOutcomes(2, 30000));
  const engine::UpdateOutcome& o = record.outcomes[1];
  EXPECT_TRUE(o.ok()) << engine::ReasonName(o.reason) << " in " << engine::PhaseName(o.phase)
                      << ": " << o.text.toStdString();
  EXPECT_EQ(o.phase, Phase::Finishing) << engine::PhaseName(o.phase);
  // The second update went through the updater again.
  const std::vector<sim::LoggedRequest> log = sim->RequestLog();
  std::size_t toUpdater = 0;
  for (std::size_t i = requestsBefore; i < log.size(); ++i) {
    if (log[i].mode == sim::Mode::Updater) ++toUpdater;
  }
  EXPECT_GT(toUpdater, 0u);
  ExpectImagesOnDevice(*sim, SmallTables());
  EXPECT_EQ(dialogs.Texts(), (QStringList{QLatin1String(engine::texts::kProgramOk),
                                          QLatin1String(engine::texts::kProgramOk)}));
}

}  // namespace
}  // namespace varnel::testing
