/*
 * Routes info, load and save requests to one of two filter modules with the same three exports:
 * the one linked in, or a second library loaded from the same folder when first needed. A
 * process-wide choice can force either one. Left at its default, a read goes by the version in the
 * file's header and a save by the extension of its path. When the second library cannot be used
 * the selection yields null, and the request returns kCannotOpen without reaching a filter.
 */
#include "filter_module.h"

#include <atomic>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "kernel_file.h"
#include "qf_kernel.h"
#include "qf_status.h"

namespace qfpsd {
namespace {

constexpr std::uint16_t kLargeDocumentVersion = 2;

std::atomic<FilterChoice> g_choice{FilterChoice::kByHeader};

const FilterModule kPsdFilter{"Qfpsdu", fltInfo, fltLoad, fltSave};

// Qfpsbu from the folder of the module that holds fltInfo (Qfpsdu).
FilterModule LoadLargeDocumentFilter() {
  // Every early return below leaves info null, which LargeDocumentFilter takes as failure.
  FilterModule m{"Qfpsbu", nullptr, nullptr, nullptr};
#if defined(_WIN32)
  HMODULE self = nullptr;
  // Finds the module by an address inside it; the reference count stays as it was, so no
  // FreeLibrary is owed.
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                              GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(&fltInfo), &self)) {
    return m;
  }
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(self, path, MAX_PATH);
  // A path that does not fit is cut and reported as MAX_PATH, hence >= and not >.
  if (n == 0 || n >= MAX_PATH) return m;
  std::wstring name(path, n);
  const std::size_t slash = name.find_last_of(L"\\/");
  name = (slash == std::wstring::npos ? std::wstring() : name.substr(0, slash + 1)) + L"Qfpsbu.dll";
  HMODULE module = LoadLibraryW(name.c_str());
  if (module == nullptr) return m;
  m.info = reinterpret_cast<decltype(m.info)>(reinterpret_cast<void*>(GetProcAddress(module, "fltInfo")));
  m.load = reinterpret_cast<decltype(m.load)>(reinterpret_cast<void*>(GetProcAddress(module, "fltLoad")));
  m.save = reinterpret_cast<decltype(m.save)>(reinterpret_cast<void*>(GetProcAddress(module, "fltSave")));
#else
  Dl_info where{};
  if (dladdr(reinterpret_cast<void*>(&fltInfo), &where) == 0 || where.dli_fname == nullptr) return m;
  std::string name = where.dli_fname;
  const std::size_t slash = name.find_last_of('/');
  // Keeps the slash: /opt/x/libQfpsdu.so gives /opt/x/libQfpsbu.so. Without a slash the bare name
  // is left to dlopen's search.
  name = (slash == std::string::npos ? std::string() : name.substr(0, slash + 1)) + "libQfpsbu.so";
  // Its own symbols stay its own: RTLD_LOCAL, and the exports found through
  // its handle.
  void* module = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) return m;
  m.info = reinterpret_cast<decltype(m.info)>(dlsym(module, "fltInfo"));
  m.load = reinterpret_cast<decltype(m.load)>(dlsym(module, "fltLoad"));
  m.save = reinterpret_cast<decltype(m.save)>(dlsym(module, "fltSave"));
#endif
  // One missing export rejects the whole module, so callers need to test only info.
  if (m.info == nullptr || m.load == nullptr || m.save == nullptr) m.info = nullptr;
  return m;
}

const FilterModule* LargeDocumentFilter() {
  // Loaded once, even with several threads calling; a failure is kept too and not tried again.
  static const FilterModule filter = LoadLargeDocumentFilter();
  return filter.info != nullptr ? &filter : nullptr;
}

// The header's version; 0 when it cannot be read.
std::uint16_t HeaderVersion(const std::u16string& path) {
  KernelFile file(path.c_str(), kFileOpenRead, kFilePermRead);
  std::uint8_t head[6] = {};
  if (!file.IsOpen() || FileRead(file.fd(), head, sizeof head) != static_cast<std::int32_t>(sizeof head)) {
    return 0;
  }
  // Big-endian: bytes 0 and 2 give 0 << 8 | 2 = 2.
  return static_cast<std::uint16_t>(head[4] << 8 | head[5]);
}

bool EndsWithPsb(const std::u16string& path) {
  if (path.size() < 4) return false;
  const std::u16string tail = path.substr(path.size() - 4);
  // Folds ASCII capitals only: 'B' is 66, and 66 + 32 = 98 is 'b'.
  auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; };
  return tail[0] == u'.' && lower(tail[1]) == u'p' && lower(tail[2]) == u's' && lower(tail[3]) == u'b';
}

}  // namespace

void SetFilterChoice(FilterChoice choice) { g_choice.store(choice); }
FilterChoice CurrentFilterChoice() { return g_choice.load(); }

// Matches lower case exactly; other text returns false and leaves *choice untouched.
bool ParseFilterChoice(const std::string& text, FilterChoice* choice) {
  if (text == "psd") *choice = FilterChoice::kPsd;
  else if (text == "psb") *choice = FilterChoice::kPsb;
  else return false;
  return true;
}

const FilterModule* FilterForReading(const std::u16string& path) {
  switch (CurrentFilterChoice()) {
    case FilterChoice::kPsd: return &kPsdFilter;
    case FilterChoice::kPsb: return LargeDocumentFilter();
    case FilterChoice::kByHeader: break;
  }
  // Any version but 2, including the 0 of an unreadable header, goes to the linked filter.
  return HeaderVersion(path) == kLargeDocumentVersion ? LargeDocumentFilter() : &kPsdFilter;
}

const FilterModule* FilterForWriting(const std::u16string& path) {
  switch (CurrentFilterChoice()) {
    case FilterChoice::kPsd: return &kPsdFilter;
    case FilterChoice::kPsb: return LargeDocumentFilter();
    case FilterChoice::kByHeader: break;
  }
  return EndsWithPsb(path) ? LargeDocumentFilter() : &kPsdFilter;
}

// The path only selects the module and the request passes through unchanged, so both must mean the
// same document. The selection is made anew on each call.
std::int32_t FilterInfo(const std::u16string& path, InfoRequest* request) {
  const FilterModule* m = FilterForReading(path);
  return m != nullptr ? m->info(request) : qf::kCannotOpen;
}

std::int32_t FilterLoad(const std::u16string& path, LoadRequest* request) {
  const FilterModule* m = FilterForReading(path);
  return m != nullptr ? m->load(request) : qf::kCannotOpen;
}

std::int32_t FilterSave(const std::u16string& path, SaveRequest* request) {
  const FilterModule* m = FilterForWriting(path);
  return m != nullptr ? m->save(request) : qf::kCannotOpen;
}

}  // namespace qfpsd
