// Merging movies: every movie exported after the previous one into a new file, then every movie's
// objects copied into the new movie and its final state saved beside it.
//
// Every editor, manager and the export are closed on every path; exceptions go on to the caller after
// that. The result is true only when the whole file was written and everything was copied into it.
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "managed/QelEditorCore.h"
#include "managed/QelUndoRedoManager.h"
#include "managed/merge/QelMerge.h"
#include "outside/veylog/VeyLog.h"
#include "platform/dotnet/DotNetIO.h"

using VeyLogLibraryCore::VeyLog;

namespace QelPlayerCore {

namespace {

constexpr const char16_t* kMergedName = u"video.mp4";

void CloseQuietly(const std::shared_ptr<TQelEditorCore>& editor) {
  if (!editor) return;
  try {
    editor->Close();
  } catch (const std::exception& x) {
    VeyLog::Error(u"Exception occured.", x.what());
  }
}

// Closes its editor when it goes, unless handed on.
class TEditorHold {
 public:
  TEditorHold() = default;
  explicit TEditorHold(std::shared_ptr<TQelEditorCore> editor) : p(std::move(editor)) {}
  TEditorHold(const TEditorHold&) = delete;
  TEditorHold& operator=(const TEditorHold&) = delete;
  ~TEditorHold() { CloseQuietly(p); }
  TQelEditorCore* operator->() const { return p.get(); }
  TQelEditorCore& operator*() const { return *p; }
  explicit operator bool() const { return static_cast<bool>(p); }
  const std::shared_ptr<TQelEditorCore>& Get() const { return p; }
  std::shared_ptr<TQelEditorCore> Release() { return std::move(p); }
  void Close() {
    CloseQuietly(p);
    p.reset();
  }
  void Reset(std::shared_ptr<TQelEditorCore> editor) {
    Close();
    p = std::move(editor);
  }

 private:
  std::shared_ptr<TQelEditorCore> p;
};

// The exporting editor: a running export is finished before the editor closes, so that a leave by an
// exception keeps no encoder open.
class TExporterHold {
 public:
  ~TExporterHold() {
    if (bRunning && editor) {
      try {
        editor->MultiExportFinish();
      } catch (const std::exception& x) {
        VeyLog::Error(u"Exception occured.", x.what());
      }
    }
  }
  bool Finish() {
    bRunning = false;
    return editor->MultiExportFinish();
  }
  TEditorHold editor;
  bool bRunning = false;
};

// An editor of the list's movie, with its saved editing state when it has a temp folder; none when the
// movie cannot be opened.
// The engine takes a temp folder as a plain prefix of the names it restores: without a separator at its
// end, files would be looked for beside the folder.
std::u16string AsFolder(std::u16string folder) {
  if (!folder.empty() && folder.back() != u'/') folder += u'/';
  return folder;
}

std::shared_ptr<TQelEditorCore> OpenMovie(const std::u16string& path, const std::optional<std::u16string>& folder) {
  TEditorHold editor(TQelEditorCore::Create(TVideoRenderer_D3D9));
  if (!editor->Open(path)) return nullptr;
  editor->EnableMovieObjectsForPlayback(false);
  if (folder) {
    editor->SetTempFolder(AsFolder(*folder));
    TQelUndoRedoManager manager(editor.Get(), *folder);
    manager.LoadFinalState();
  }
  return editor.Release();
}

}  // namespace

bool TQelEditorCore::MergeMovies(const std::vector<std::pair<std::u16string, std::optional<std::u16string>>>& movies,
                                 const std::vector<TMergeMoviesTransitionCore>& transitions,
                                 const std::u16string& newFolder, uint32_t width, uint32_t height,
                                 uint32_t fpsNumerator, uint32_t fpsDenominator, TProgressEvent progress) {
  VeyLog::Info(u"Enter {0} movies, {1} transitions, {2}", uint64_t(movies.size()), uint64_t(transitions.size()),
               newFolder);
  if (newFolder.empty()) {
    VeyLog::Error(u"Exit, the new folder is empty");
    return false;
  }
  if (!System::IO::Directory::Exists(newFolder)) System::IO::Directory::CreateDirectory(newFolder);
  const std::u16string merged = System::IO::Path::Combine(newFolder, kMergedName);

  // ---- phase one: the export
  std::vector<std::optional<uint64_t>> offsets(movies.size());
  bool result = false;
  {
    TExporterHold exporter;
    bool complete = true;
    for (size_t m = 0; m < movies.size(); ++m) {
      TEditorHold editor(OpenMovie(movies[m].first, movies[m].second));
      if (!editor) {
        VeyLog::Warning(u"unable to open a {0} movie, it is left out", uint64_t(m));
        continue;
      }
      uint64_t offset = UINT64_MAX;
      if (!exporter.editor) {
        exporter.bRunning = true;
        const bool started = editor->MultiExportStart(merged, width, height, fpsNumerator, fpsDenominator, progress,
                                                      uint32_t(movies.size()), &offset);
        exporter.editor.Reset(editor.Release());
        if (!started) {
          VeyLog::Error(u"MultiExportStart error");
          complete = false;
          break;
        }
        offsets[m] = offset;
      } else {
        const TMergeMoviesTransitionCore transition =
            m - 1 < transitions.size() ? transitions[m - 1] : TMergeMoviesTransitionCore();
        if (!exporter.editor->MultiExportAddMovie(*editor, uint32_t(m), transition, &offset)) {
          VeyLog::Error(u"MultiExportAddMovie error");
          complete = false;
          break;
        }
        offsets[m] = offset;
      }
    }
    if (exporter.editor) {
      // Finished in any case, so that what was written is a readable file; only a whole one counts.
      result = exporter.Finish();
      if (!result) VeyLog::Error(u"MultiExportFinish error");
      if (result && !System::IO::File::Exists(merged)) {
        VeyLog::Error(u"the merged movie {0} is missing", merged);
        result = false;
      }
      result = result && complete;
    } else {
      VeyLog::Error(u"no movie could be opened");
    }
  }
  if (!result) {
    VeyLog::Info(u"Exit {0}", false);
    return false;
  }

  // ---- phase two: the objects
  VeyLog::Info(u"copying objects...");
  TEditorHold target(TQelEditorCore::Create(TVideoRenderer_D3D9));
  if (!target->Open(merged)) {
    VeyLog::Error(u"unable to open a new movie");
    VeyLog::Info(u"Exit {0}", false);
    return false;
  }
  VeyLog::Info(u"new movie has been opened");
  target->SetTempFolder(AsFolder(newFolder));
  TQelUndoRedoManager manager(target.Get(), newFolder);
  for (size_t m = 0; m < movies.size(); ++m) {
    if (!offsets[m]) continue;
    TEditorHold source(OpenMovie(movies[m].first, movies[m].second));
    if (!source) {
      VeyLog::Error(u"unable to open a {0} movie", uint64_t(m));
      result = false;
      continue;
    }
    VeyLog::Info(u"{0} movie has been opened", uint64_t(m));
    const bool copied = target->CopyObjectsFrom(*source, *offsets[m]);
    source.Close();
    VeyLog::Info(u"{0} movie has been closed", uint64_t(m));
    if (!copied) {
      VeyLog::Error(u"unable to copy objects");
      result = false;
      break;
    }
  }
  // What was copied is kept, even after a failure.
  if (!manager.SaveFinalState(newFolder)) {
    VeyLog::Error(u"unable to save the final state of the new movie");
    result = false;
  }
  target.Close();
  VeyLog::Info(u"objects have been copied");
  VeyLog::Info(u"Exit {0}", result);
  return result;
}

}  // namespace QelPlayerCore
