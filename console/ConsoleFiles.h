// The names of the files the console writes into the console directory and
// the signatures or magic texts that open them. Every other piece of the
// tree names a console file through these constants.
#pragma once

#include <cstdint>
#include <string_view>

namespace zr::console {

// Binary data files (the ini files are named in runtime/ConsoleKeys.h).
inline constexpr std::string_view kNaptRuleFileName = "NaptRuleFile.rul";
inline constexpr std::string_view kAccessServiceFileName = "FwAccessService.Dat";
inline constexpr std::string_view kUserDefineFileName = "FwUserDefine.Dat";
inline constexpr std::string_view kScheduleFileName = "FwTimer.Dat";
inline constexpr std::string_view kWebPortFileName = "FwHttpPort.Dat";
inline constexpr std::string_view kUrlListFileName = "FwURL.Dat";
inline constexpr std::string_view kIpMacBindingFileName = "FWIPMACFile.rul";
inline constexpr std::string_view kIpMacTableFileName = "FWIPMACTABLE.INI";
inline constexpr std::string_view kFilterFileNames[4] = {"FWFilterFile1.rul", "FWFilterFile2.rul",
                                                         "FWFilterFile3.rul", "FWFilterFile4.rul"};
inline constexpr std::string_view kQosSendFileName = "GQosRule.rul";
inline constexpr std::string_view kQosReceiveFileName = "GQosRuleRecv.rul";
inline constexpr std::string_view kDhcpHoldFileName = "DhcpHold.DAT";
inline constexpr std::string_view kDhcpRangeFileName = "DhcpIP.DAT";

// The 32-bit signatures of the .Dat family (first word, little-endian).
inline constexpr uint32_t kDatSignature = 0x26581949;          // FwTimer, FwAccessService, FwURL, FwHttpPort, FwUserDefine v1
inline constexpr uint32_t kUserDefineV2Signature = 0x26581950;  // FwUserDefine v2
inline constexpr uint32_t kQosRuleSignature = 0x26581944;       // GQosRule.rul, GQosRuleRecv.rul
inline constexpr uint32_t kDhcpHoldSignature = 0x26581946;      // DhcpHold.DAT
inline constexpr uint32_t kDhcpRangeSignature = 0x26581947;     // DhcpIP.DAT

// The 8-byte magic texts of the rule files (no terminator).
inline constexpr std::string_view kNaptMagic = "tarvnapt";
inline constexpr std::string_view kIpMacMagic = "tvipmacf";
inline constexpr std::string_view kFilterMagic = "tvfilter";

// The widths the console gives the name and description of every named
// record of the .Dat family (schedules, service sets, groups, URL lists).
inline constexpr size_t kNameWidth = 32;
inline constexpr size_t kDescriptionWidth = 200;

}  // namespace zr::console
