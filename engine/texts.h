// Every text the update shows (dialogs, status texts, step captions), each written once here.
// They stand exactly as the user and the tools that read the window see them, blanks and
// misspellings included. Texts with a part filled in at run time are formats (%1, %2, ...).
#pragma once

namespace varnel::engine::texts {

// ---- error dialogs of the update's steps ----
inline constexpr char kIspStartError[] = "ISP Start Error !!";
inline constexpr char kDspProgramError[] = "Dsp Program Error !!";
inline constexpr char kParameterDataError[] = "Parameter Data Error !!";
inline constexpr char kProgramEndError[] = "Program End Error !!";
inline constexpr char kFirmwareImageError[] = "Firmware Image Error !!";
// An exception that escaped a handler while no step was under way.
inline constexpr char kProgramError[] = "Program Error !!";

// The dialog at the end of a whole update.
inline constexpr char kProgramOk[] = " Program OK !! ";

// ---- other dialogs ----
inline constexpr char kPayloadsRefused[] =
    "This build carries test payloads and cannot program a real device.\nBuild it with the "
    "vendor's payload files (VARNEL_MCU_HEX and VARNEL_DSP_PROGRAM) to update a device.";
inline constexpr char kReadError[] = "READ ERROR: ";  // then the system's text of the error
// %1 the port of the unit under update, %2 the other device's node, %3 its port.
inline constexpr char kOtherUnitDuringUpdate[] =
    "Two Varnel devices are attached. The tool is updating the one on port %1 and leaves the "
    "other one (%2, port %3) alone until that update has ended.\nTo be sure which device is "
    "updated, attach only that one.";
// %1 the held device: its node and its mode.
inline constexpr char kOtherDevice[] =
    "Two Varnel devices are attached. The tool updates one device at a time: it holds the one it "
    "found first (%1) and leaves the other one alone.\nTo be sure which device is updated, "
    "attach only that one.";
inline constexpr char kHeldUpdateMode[] = "update mode";
inline constexpr char kHeldRunMode[] = "run mode";
// %1 the device's node.
inline constexpr char kInUse[] =
    "The Varnel device %1 is in use by another program (another window of varnel-update, or a "
    "varnel-update --update run).\nIt is left alone until that program lets it go.";
// %1 the device's node, %2 its USB port.
inline constexpr char kBeingUpdated[] =
    "The Varnel device %1 (USB port %2) is being updated by another program (another window of "
    "varnel-update, or a varnel-update --update run).\nIt is left alone until it is unplugged.";
inline constexpr char kPermissionDenied[] =
    "Cannot open the Varnel device %1: permission denied.\nInstall the udev rule from the README "
    "(70-varnel-update.rules), reload the rules and plug the device in again to grant access.";

// ---- status texts ----
// Status panel 0 while no workflow runs.
inline constexpr char kDisconnect[] = "Disconnect";
// Panel 1: what is held.
inline constexpr char kDetectRun[] = "Detect Run HID";
inline constexpr char kDetectUpdate[] = "Detect Update HID";
inline constexpr char kNoDevice[] = "No Device";

// ---- step captions ----
// The step under way, as the status bar's never-shown text holds it.
inline constexpr char kMcuProgramingStep[] = "Mcu Programing ";   // then the progress count
inline constexpr char kMcuResetStep[] = "MCU Reset";              // the ISP's last step
inline constexpr char kDspProgrammingStep[] = "Dsp Progrmming ";  // then the chunk index
inline constexpr char kParameterDataStep[] = "Parameter Data";
inline constexpr char kDspProgramStep[] = "Dsp Program";

}  // namespace varnel::engine::texts
