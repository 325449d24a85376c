// Texts the window writes in more than one place, each written once here. They stand exactly as
// the user and the tools that read the window see them, blanks and misspellings included.
#pragma once

namespace varnel::app::texts {

// Error dialogs.
inline constexpr char kIspStartError[] = "ISP Start Error !!";
inline constexpr char kDspProgramError[] = "Dsp Program Error !!";
inline constexpr char kParameterDataError[] = "Parameter Data Error !!";

// Status panel 0 while no workflow runs.
inline constexpr char kDisconnect[] = "Disconnect";

// Step captions that the progress lines of the demo and the command line are read from.
inline constexpr char kMcuProgramingStep[] = "Mcu Programing ";   // then the progress count
inline constexpr char kMcuResetStep[] = "MCU Reset";              // the ISP's last step
inline constexpr char kDspProgrammingStep[] = "Dsp Progrmming ";  // then the chunk index

}  // namespace varnel::app::texts
