// The log lines of the wrapper's entries: "Enter" (or an entry format with its arguments) when an entry
// starts and "Exit" or "Exit {0}" with its result when it ends, at the entry's level. The lines name the
// entry itself: its site is taken where the entry is written, as VeyLog's own format argument is.
//
//   bool TQelEditorCore::CropFrames(uint32_t a, uint32_t b) {
//     return Logged<TLogLevel::Info>(u"Enter {0}, {1}", [&] { return Engine().CropFrames(a, b); }, a, b);
//   }
//
// Internal to the wrapper library: nothing here is exported.
#pragma once
#include <exception>
#include <type_traits>
#include <version>
#ifdef __cpp_lib_source_location
#include <source_location>
#endif

#include "outside/veylog/VeyLog.h"
#include "platform/dotnet/DotNetExceptions.h"

namespace QelPlayerCore {

enum class TLogLevel { Info, InfoD, InfoV };

// The entry's formats and the method that writes them.
class TLogSite {
 public:
#ifdef __cpp_lib_source_location
  using TWhere = std::source_location;
  TLogSite(const char16_t* enter, TWhere where = TWhere::current()) : pEnter(enter), Where(where) {}
  TLogSite(const char16_t* enter, const char16_t* exit, TWhere where = TWhere::current())
      : pEnter(enter), pExit(exit), Where(where) {}
#else
  using TWhere = const char*;
  TLogSite(const char16_t* enter, TWhere where = __builtin_FUNCTION()) : pEnter(enter), Where(where) {}
  TLogSite(const char16_t* enter, const char16_t* exit, TWhere where = __builtin_FUNCTION())
      : pEnter(enter), pExit(exit), Where(where) {}
#endif
  VeyLogLibraryCore::TVeyLogFormat Line(const char16_t* text) const { return {text, Where}; }
  VeyLogLibraryCore::TVeyLogFormat Enter() const { return Line(pEnter); }
  // The exit line of an entry with a result.
  VeyLogLibraryCore::TVeyLogFormat Exit() const { return Line(pExit != nullptr ? pExit : u"Exit {0}"); }

 private:
  const char16_t* pEnter;
  const char16_t* pExit = nullptr;
  TWhere Where;
};

template <TLogLevel L, typename... A>
void WriteLog(const VeyLogLibraryCore::TVeyLogFormat& format, const A&... args) {
  using VeyLogLibraryCore::VeyLog;
  if constexpr (L == TLogLevel::Info) {
    VeyLog::Info(format, args...);
  } else if constexpr (L == TLogLevel::InfoD) {
    VeyLog::InfoD(format, args...);
  } else {
    VeyLog::InfoV(format, args...);
  }
}

// For Logged's bCatch: an engine exception becomes a neutral result after "Exception occured.".
inline constexpr bool kEngineFaultsGiveFalse = true;

// Writes the entry line with args, runs call, writes the exit line (with call's result, which is returned).
// A call that throws leaves without an exit line. With bCatch, an exception other than a disposed editor's
// is logged as an error and the result is its type's default (false, 0).
template <TLogLevel L, bool bCatch = false, typename F, typename... A>
auto Logged(const TLogSite& site, F&& call, const A&... args) {
  WriteLog<L>(site.Enter(), args...);
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    static_assert(!bCatch, "an entry without a result has no neutral one to give");
    call();
    WriteLog<L>(site.Line(u"Exit"));
  } else {
    R r{};
    if constexpr (bCatch) {
      try {
        r = call();
      } catch (const System::ObjectDisposedException&) {
        throw;
      } catch (const std::exception& x) {
        VeyLogLibraryCore::VeyLog::Error(site.Line(u"Exception occured."), x.what());
      }
    } else {
      r = call();
    }
    WriteLog<L>(site.Exit(), r);
    return r;
  }
}

}  // namespace QelPlayerCore
