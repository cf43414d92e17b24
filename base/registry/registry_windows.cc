/*
 * Implements the Registry interface on the Win32 registry calls, turning UTF-8 names and typed
 * values into UTF-16 and raw bytes and back. The methods that open a key ask just for the access
 * right they need and close the handle before returning, so nothing is held between calls. Read
 * and Write mirror each other: the byte layout one produces is what the other decodes. Failures
 * pass through one helper, which gives them the operation and the printed name.
 */
#include <cerrno>
#include <iterator>

#include "base/registry/registry.h"
#include "base/win32.h"

namespace pelmor::registry {
namespace {

using base::win32::Utf8;
using base::win32::Wide;

// These are predefined handles, so callers never close what this returns.
HKEY rootKey(RegistryRoot root) {
  return root == RegistryRoot::kLocalMachine ? HKEY_LOCAL_MACHINE : HKEY_USERS;
}

// The system error is wrapped, not replaced, so callers can still ask it IsNotExist. An empty
// `name` makes the message end at the key.
base::Error registryError(LSTATUS status, std::string_view op, RegistryRoot root,
                          const std::string& path, const std::string& name) {
  return base::Wrapf(base::win32::ErrorOf(static_cast<DWORD>(status), {}), "registry: {} {}", op,
                     RegistryName(root, path, name));
}

// A UTF-16 string value's text, without the terminators Windows may or may not store.
std::wstring_view trimmed(const std::vector<wchar_t>& units, DWORD bytes) {
  // `bytes` is a byte count while the view counts UTF-16 units; the division drops an odd last
  // byte.
  std::wstring_view text(units.data(), bytes / sizeof(wchar_t));
  while (!text.empty() && text.back() == L'\0') text.remove_suffix(1);
  return text;
}

class WindowsRegistry final : public Registry {
 public:
  base::Result<RegistryValue> Read(RegistryRoot root, const std::string& path,
                                   const std::string& name) override {
    HKEY key = nullptr;
    LSTATUS status = ::RegOpenKeyExW(rootKey(root), Wide(path).c_str(), 0, KEY_QUERY_VALUE, &key);
    if (status != ERROR_SUCCESS) return base::Fail(registryError(status, "read", root, path, name));
    std::wstring wide_name = Wide(name);
    DWORD type = 0, size = 0;
    // This first query passes no buffer: it only learns the type and the size in bytes.
    status = ::RegQueryValueExW(key, wide_name.c_str(), nullptr, &type, nullptr, &size);
    // The extra unit makes room for an odd size: 5 bytes give 5 / 2 + 1 = 3 units, which hold 6.
    std::vector<wchar_t> units(size / sizeof(wchar_t) + 1);
    std::string bytes(size, '\0');
    // A failed first query skips the second and keeps its status, so the key is closed on both
    // paths before the error is returned.
    if (status == ERROR_SUCCESS) {
      BYTE* into = type == REG_BINARY || type == REG_DWORD || type == REG_QWORD
                       ? reinterpret_cast<BYTE*>(bytes.data())
                       : reinterpret_cast<BYTE*>(units.data());
      // `size` goes in as the capacity and comes back as the bytes stored, which the decoding
      // below relies on. A value that grew since the first query fails here instead of being cut
      // short.
      status = ::RegQueryValueExW(key, wide_name.c_str(), nullptr, &type, into, &size);
    }
    ::RegCloseKey(key);
    if (status != ERROR_SUCCESS) return base::Fail(registryError(status, "read", root, path, name));
    RegistryValue value;
    switch (type) {
      case REG_SZ:
      case REG_EXPAND_SZ:
        value.kind =
            type == REG_SZ ? RegistryValue::Kind::kString : RegistryValue::Kind::kExpandString;
        // An expandable string is returned as stored, with its %NAME% parts not replaced.
        value.text = Utf8(trimmed(units, size));
        return value;
      case REG_MULTI_SZ: {
        value.kind = RegistryValue::Kind::kMultiString;
        // Units "one\0three\0\0" are trimmed to "one\0three". The first pass finds the NUL at 3,
        // keeps "one" and drops 4 units; the second finds none, keeps "three" and stops.
        std::wstring_view rest = trimmed(units, size);
        while (!rest.empty()) {
          size_t end = rest.find(L'\0');
          value.strings.push_back(Utf8(rest.substr(0, end)));
          if (end == std::wstring_view::npos) break;
          rest.remove_prefix(end + 1);
        }
        return value;
      }
      case REG_DWORD:
      case REG_QWORD:
        value.kind = type == REG_DWORD ? RegistryValue::Kind::kDword : RegistryValue::Kind::kQword;
        // The bytes are stored lowest first, so the loop starts from the last: 02 01 00 00 gives
        // 0, 0, 0x01, then 0x0102.
        for (DWORD i = size; i > 0; --i) {
          value.number = (value.number << 8) | static_cast<unsigned char>(bytes[i - 1]);
        }
        return value;
      case REG_BINARY:
        value.kind = RegistryValue::Kind::kBinary;
        // The value may have shrunk between the two queries; this cuts off the unused zero bytes.
        bytes.resize(size);
        value.bytes = std::move(bytes);
        return value;
      default:
        return base::Fail(registryError(ERROR_UNSUPPORTED_TYPE, "read", root, path, name));
    }
  }

  base::Result<std::vector<std::string>> Subkeys(RegistryRoot root,
                                                 const std::string& path) override {
    HKEY key = nullptr;
    LSTATUS status =
        ::RegOpenKeyExW(rootKey(root), Wide(path).c_str(), 0, KEY_ENUMERATE_SUB_KEYS, &key);
    if (status != ERROR_SUCCESS) return base::Fail(registryError(status, "list", root, path, ""));
    std::vector<std::string> names;
    // A key name is at most 255 characters.
    wchar_t name[256];
    for (DWORD i = 0;; ++i) {
      // Must be set anew on each pass: the call takes the buffer's capacity here and overwrites it
      // with the name's length, without the terminator.
      DWORD length = static_cast<DWORD>(std::size(name));
      status = ::RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr);
      if (status != ERROR_SUCCESS) break;
      names.push_back(Utf8(std::wstring_view(name, length)));
    }
    ::RegCloseKey(key);
    // Running out of items is the normal end of the loop. Any other status fails the whole call,
    // and the names gathered so far are dropped.
    if (status != ERROR_NO_MORE_ITEMS) {
      return base::Fail(registryError(status, "list", root, path, ""));
    }
    return names;
  }

  base::Status Write(RegistryRoot root, const std::string& path, const std::string& name,
                     const RegistryValue& value) override {
    std::vector<BYTE> data;
    DWORD type = REG_SZ;
    auto addText = [&data](const std::string& text) {
      std::wstring wide = Wide(text);
      const BYTE* begin = reinterpret_cast<const BYTE*>(wide.c_str());
      // The + 1 copies the terminator that c_str() guarantees, so "one" takes 4 units, 8 bytes.
      data.insert(data.end(), begin, begin + (wide.size() + 1) * sizeof(wchar_t));
    };
    switch (value.kind) {
      case RegistryValue::Kind::kString:
      case RegistryValue::Kind::kExpandString:
        type = value.kind == RegistryValue::Kind::kString ? REG_SZ : REG_EXPAND_SZ;
        addText(value.text);
        break;
      case RegistryValue::Kind::kMultiString:
        type = REG_MULTI_SZ;
        for (const std::string& text : value.strings) {
          // An empty string ends the list as Windows reads it: it cannot be one of its members.
          if (text.empty()) {
            return base::Fail(registryError(ERROR_INVALID_PARAMETER, "write", root, path, name));
          }
          addText(text);
        }
        // Two zero bytes make one UTF-16 NUL, which closes the list after the last string's own
        // terminator. {"one", "three"} takes 4 + 6 + 1 units, 22 bytes; an empty list is this NUL
        // alone.
        data.push_back(0);
        data.push_back(0);
        break;
      case RegistryValue::Kind::kDword:
      case RegistryValue::Kind::kQword: {
        type = value.kind == RegistryValue::Kind::kDword ? REG_DWORD : REG_QWORD;
        int width = value.kind == RegistryValue::Kind::kDword ? 4 : 8;
        // Lowest byte first, whatever the host's order: 0x0102 as a kDword becomes 02 01 00 00.
        // Bits of `number` above the width are dropped.
        for (int i = 0; i < width; ++i) data.push_back(static_cast<BYTE>(value.number >> (8 * i)));
        break;
      }
      case RegistryValue::Kind::kBinary:
        type = REG_BINARY;
        data.assign(value.bytes.begin(), value.bytes.end());
        break;
    }
    HKEY key = nullptr;
    // Opens the key or creates it with its missing parents. It comes after the encoding, so a
    // refused value leaves no new key behind.
    LSTATUS status = ::RegCreateKeyExW(rootKey(root), Wide(path).c_str(), 0, nullptr, 0,
                                       KEY_SET_VALUE, nullptr, &key, nullptr);
    if (status == ERROR_SUCCESS) {
      status = ::RegSetValueExW(key, Wide(name).c_str(), 0, type, data.data(),
                                static_cast<DWORD>(data.size()));
      ::RegCloseKey(key);
    }
    if (status != ERROR_SUCCESS)
      return base::Fail(registryError(status, "write", root, path, name));
    return {};
  }

  base::Status DeleteValue(RegistryRoot root, const std::string& path,
                           const std::string& name) override {
    HKEY key = nullptr;
    LSTATUS status = ::RegOpenKeyExW(rootKey(root), Wide(path).c_str(), 0, KEY_SET_VALUE, &key);
    if (status == ERROR_SUCCESS) {
      // Removes just the value; the key stays, even when this was its last one.
      status = ::RegDeleteValueW(key, Wide(name).c_str());
      ::RegCloseKey(key);
    }
    if (status != ERROR_SUCCESS) {
      return base::Fail(registryError(status, "delete", root, path, name));
    }
    return {};
  }

  base::Status DeleteKey(RegistryRoot root, const std::string& path) override {
    // The key named, with everything below it.
    const LSTATUS status = ::RegDeleteTreeW(rootKey(root), Wide(path).c_str());
    if (status != ERROR_SUCCESS) return base::Fail(registryError(status, "delete", root, path, ""));
    return {};
  }
};

}  // namespace

Registry& SystemRegistry() {
  // Built on the first call and shared from then on. It has no fields, so callers share no state
  // through it beyond the registry itself.
  static WindowsRegistry registry;
  return registry;
}

}  // namespace pelmor::registry
