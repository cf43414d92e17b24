// Our quadlet generator: a systemd generator that turns the product's quadlet files (the pod,
// container and image files the renderer writes) into the services of the renderer's names, in
// the shape podman's own quadlet gives them. Podman 4.3 ships no generator, and the first podman
// whose quadlet reads these files whole is 5.6; until the guest has it, this stands in, reading
// the same files so that converge and app.render need not change.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"

namespace pelmor::quadlet {

// Where the guest agent writes quadlet files, and the podman that the services run.
inline constexpr std::string_view kQuadletFolder = "/run/containers/systemd";
inline constexpr std::string_view kPodman = "/usr/bin/podman";

// The services for `files` (quadlet file name -> text, read from `folder`): service name -> unit
// text. Only names starting "pelmor-" and ending ".pod", ".container" or ".image" are read. A file
// with a key the renderer never writes, a missing image, or a pod that is not among `files` is
// skipped and logged as `converting "<file>": <why>`, the way podman's quadlet reports it.
std::map<std::string, std::string> GenerateUnits(const std::map<std::string, std::string>& files,
                                                 std::string_view folder, const base::Logf& log);

// Reads the quadlet files in `folder` and writes their services into `out` (the generator's
// output folder, which systemd empties before each run). A folder that does not exist holds no
// files. Errors are those of reading the folder or writing a unit.
base::Status GenerateFolder(const std::string& folder, const std::string& out,
                            const base::Logf& log);

}  // namespace pelmor::quadlet
