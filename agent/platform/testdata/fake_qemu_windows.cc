// A stand-in for qemu-system-x86_64.exe in the Windows tests of the launch and the smoke test
// (QEMU for Windows is not on the build machine, and Wine has no Unix sockets for its monitor).
// It answers as QEMU 7.2 does:
//   -version           "QEMU emulator version 7.2.0 ..."
//   -device help       the device models, as `name "MODEL", bus ...` lines
//   -M help            the machine types, "pc" among them
//   anything else      a machine: its arguments written one a line to args.txt beside this
//                      program, a file made at the control socket's path (the "pelmorctl"
//                      chardev), a line on standard output and one on standard error, and then
//                      it runs until it is ended.
// Lines of fake-qemu.txt beside this program change it: "drop-device MODEL" leaves a model out,
// "no-pc" lists only the versioned pc machines, "version TEXT" prints TEXT for -version, and
// "exit-at-start" makes a machine exit 1 at once with a line on standard error.
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/program_args.h"
#include "base/win32.h"

namespace {

std::string ownFolder() {
  wchar_t path[MAX_PATH + 1];
  DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH + 1);
  std::wstring own(path, n);
  return pelmor::base::win32::Utf8(own.substr(0, own.find_last_of(L"\\/")));
}

struct behaviour {
  std::set<std::string> dropped;
  bool no_pc = false;
  bool exit_at_start = false;
  std::string version = "QEMU emulator version 7.2.0 (pelmor fake)";
};

behaviour readBehaviour(const std::string& folder) {
  behaviour b;
  std::ifstream in(folder + "\\fake-qemu.txt");
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("drop-device ")) b.dropped.insert(line.substr(12));
    if (line == "no-pc") b.no_pc = true;
    if (line == "exit-at-start") b.exit_at_start = true;
    if (line.starts_with("version ")) b.version = line.substr(8);
  }
  return b;
}

// The path of a chardev option text, its ",," read back as one comma.
std::string optionPath(const std::string& value) {
  size_t at = value.find("path=");
  if (at == std::string::npos) return {};
  std::string path;
  for (size_t i = at + 5; i < value.size(); ++i) {
    if (value[i] == ',') {
      if (i + 1 < value.size() && value[i + 1] == ',') {
        path += ',';
        ++i;
        continue;
      }
      break;
    }
    path += value[i];
  }
  return path;
}

int machine(const std::vector<std::string>& args, const std::string& folder, const behaviour& b) {
  {
    std::ofstream out(folder + "\\args.txt", std::ios::binary | std::ios::trunc);
    for (size_t i = 1; i < args.size(); ++i) out << args[i] << "\n";
  }
  if (b.exit_at_start) {
    std::cerr << "qemu-system-x86_64: invalid accelerator whpx\n";
    return 1;
  }
  for (size_t i = 1; i + 1 < args.size(); ++i) {
    if (args[i] == "-chardev" && args[i + 1].starts_with("socket,id=pelmorctl,")) {
      std::ofstream(optionPath(args[i + 1]), std::ios::binary);
    }
  }
  std::cout << "fake qemu: machine up" << std::endl;
  std::cerr << "fake qemu: no accelerator but tcg" << std::endl;
  while (true) std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args = pelmor::base::ProgramArguments(argc, argv);
  const std::string folder = ownFolder();
  const behaviour b = readBehaviour(folder);
  if (args.size() == 2 && args[1] == "-version") {
    std::cout << b.version << "\nCopyright (c) 2003-2022 Fabrice Bellard and the QEMU Project "
              << "developers\n";
    return 0;
  }
  if (args.size() == 3 && args[1] == "-device" && args[2] == "help") {
    std::cout << "Controller/Bridge/Hub devices:\nname \"pci-bridge\", bus PCI\n\n"
              << "Storage devices:\n";
    for (const char* model :
         {"virtio-blk-pci", "virtio-net-pci", "virtio-serial-pci", "virtserialport"}) {
      if (!b.dropped.contains(model)) std::cout << "name \"" << model << "\", bus PCI\n";
    }
    return 0;
  }
  if (args.size() == 3 && args[1] == "-M" && args[2] == "help") {
    std::cout << "Supported machines are:\n";
    if (!b.no_pc) std::cout << "pc                   Standard PC (alias of pc-i440fx-7.2)\n";
    std::cout << "pc-i440fx-7.2        Standard PC (i440FX + PIIX, 1996) (default)\n"
              << "q35                  Standard PC (Q35 + ICH9, 2009)\n";
    return 0;
  }
  return machine(args, folder, b);
}
