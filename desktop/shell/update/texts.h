/*
 * Fixed failure messages of the updater, which tests compare verbatim. Those with {} are fmt
 * format strings that callers fill with fmt::format, as updater.cpp does with kDownloadFailed and
 * kBadPublicKey.
 */
#pragma once
// The updater's failure texts; the panel shows them unchanged.

namespace norvane::update {

inline constexpr char kNoEndpoints[] = "Updater does not have any endpoints set.";
inline constexpr char kNoValidRelease[] = "Could not fetch a valid release JSON from the remote";
// Returned both for altered data and for a foreign signature whose key id was forced to match.
inline constexpr char kSignatureMismatch[] = "The signature verification failed";
inline constexpr char kOtherKey[] =
    "The signature was created with a different key than the one provided";
// Tests match the text before {} as a prefix, so that part must stay unchanged.
inline constexpr char kUndecodableSignature[] = "The signature could not be decoded: {}";
inline constexpr char kUnversionedSignature[] =
    "The update's signature names no version; its trusted comment must read \"norvane {} …\"";
inline constexpr char kSignedVersionMismatch[] =
    "The update's signature is for version {}, not {} as the release manifest says";
inline constexpr char kBadPublicKey[] = "The update public key could not be decoded: {}";
// Takes two arguments, one for each {}.
inline constexpr char kNoPlatform[] = "The release has no download for {} or {}";
inline constexpr char kNothingPending[] = "No update is pending; check for updates first.";
inline constexpr char kBusy[] = "An update is already being installed.";
inline constexpr char kDownloadFailed[] = "Could not download the update: {}";
inline constexpr char kUnpackFailed[] = "Could not unpack the update: {}";
inline constexpr char kReplaceFailed[] = "Could not replace {}: {}";
inline constexpr char kNotSelfUpdating[] =
    "This copy of Norvane is managed by the system’s package manager; update it there.";

}  // namespace norvane::update
