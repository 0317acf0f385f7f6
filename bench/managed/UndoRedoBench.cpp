// The wrapper's undo and redo and its frame records on the one-hour recording, each against the
// same engine editor calls on the same movie in the same run:
//   - an undo offered with redo (a redo step recorded, the undo step restored) and the redo that
//     follows, through TQelUndoRedoManager, against SaveStateToFile + RestoreStateFromFile twice
//     on a TQelEditorBase;
//   - GetVideoFramesInfo of TQelEditorCore against the engine's GetVideoFramesInfo into one buffer.
// Counters: bytes per record of the step files (state file size per video and audio record) and of
// the frame records in memory (heap growth per record while they are held).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bench/support/BenchSupport.h"
#include "engine/QelEditorBase.h"
#include "managed/QelEditorCore.h"
#include "managed/QelUndoRedoManager.h"

namespace {

using QelPlayerCore::TQelEditorCore;
using QelPlayerCore::TQelEditorParams;
using QelPlayerCore::TQelUndoRedoManager;
using QelPlayerCore::TQelVideoFramesInfo;

// The edit undone and redone: minutes 20 to 30 of the 30 fps hour deleted.
constexpr uint32_t kFirst = 20 * 60 * 30, kLast = 30 * 60 * 30 - 1;
// Each undo and redo moves two state files of the hour: a fixed count keeps the run short.
constexpr int kStepRuns = 10;

std::string g_Work;
std::shared_ptr<TQelEditorCore> g_Core;
std::unique_ptr<TQelUndoRedoManager> g_Manager;
std::unique_ptr<TQelEditorBase> g_Base;
uint64_t g_StateBytes = 0, g_Records = 0;

std::u16string W(const std::string& s) { return std::u16string(s.begin(), s.end()); }
std::string Folder() { return g_Work + "/"; }
std::string BaseUndo() { return g_Work + "/base.undo"; }
std::string BaseRedo() { return g_Work + "/base.redo"; }

std::set<std::string> StepFiles() {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(g_Work))
    if (e.path().string().ends_with(".Undo.EditorBase")) out.insert(e.path().string());
  return out;
}

void Rates(benchmark::State& state, double bytesPerRecord) {
  state.counters["ops"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["bytes_per_record"] = bytesPerRecord;
}

double StepBytesPerRecord() { return g_Records ? double(g_StateBytes) / double(g_Records) : 0; }

void BM_WrapperUndoRedo(benchmark::State& state) {
  const std::set<std::string> kept = StepFiles();
  std::shared_ptr<TQelEditorParams> params;
  for (auto _ : state) {
    if (!g_Manager->CreateUndoRedoStep(u"delete", std::make_shared<TQelEditorParams>(kFirst, 0, 0, 0),
                                       QelPlayerCore::TRedoOperation) ||
        !g_Manager->UndoStep(params) || !g_Manager->RedoStep(params)) {
      state.SkipWithError("undo or redo failed");
      break;
    }
    // The consumed redo step's file stays by design; the bench drops it to keep the disk use flat.
    state.PauseTiming();
    for (const std::string& f : StepFiles())
      if (!kept.contains(f)) std::filesystem::remove(f);
    state.ResumeTiming();
  }
  Rates(state, StepBytesPerRecord());
}

void BM_EngineSaveRestoreRestore(benchmark::State& state) {
  const std::u16string undo = W(BaseUndo()), redo = W(BaseRedo());
  for (auto _ : state) {
    if (!g_Base->SaveStateToFile(redo.c_str()) || !g_Base->RestoreStateFromFile(undo.c_str(), 0) ||
        !g_Base->RestoreStateFromFile(redo.c_str(), kFirst)) {
      state.SkipWithError("state failed");
      break;
    }
    // Same pause as the wrapper's run, so both carry its cost.
    state.PauseTiming();
    state.ResumeTiming();
  }
  Rates(state, StepBytesPerRecord());
}

// Heap bytes in use, for what the records cost while held.
size_t HeapInUse() { return mallinfo2().uordblks; }

void BM_WrapperFramesInfo(benchmark::State& state) {
  double perRecord = 0;
  for (auto _ : state) {
    const size_t before = HeapInUse();
    TQelVideoFramesInfo frames = g_Core->GetVideoFramesInfo();
    if (frames.empty()) {
      state.SkipWithError("no frames");
      break;
    }
    perRecord = double(HeapInUse() - before) / double(frames.size());
    benchmark::DoNotOptimize(frames.data());
  }
  Rates(state, perRecord);
}

void BM_EngineFramesInfo(benchmark::State& state) {
  double perRecord = 0;
  for (auto _ : state) {
    const size_t before = HeapInUse();
    const uint32_t n = g_Base->GetVideoFramesNumber();
    std::vector<TMP4VideoFrameInfo> frames(n, TMP4VideoFrameInfo{});
    if (n == 0 || g_Base->GetVideoFramesInfo(frames.data(), n) != n) {
      state.SkipWithError("no frames");
      break;
    }
    perRecord = double(HeapInUse() - before) / double(n);
    benchmark::DoNotOptimize(frames.data());
  }
  Rates(state, perRecord);
}

BENCHMARK(BM_WrapperUndoRedo)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kStepRuns);
BENCHMARK(BM_EngineSaveRestoreRestore)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kStepRuns);
BENCHMARK(BM_WrapperFramesInfo)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EngineFramesInfo)->Unit(benchmark::kMillisecond)->UseRealTime();

class RatioReporter : public qelbench::TRatioReporter {
 public:
  RatioReporter() : TRatioReporter({.pCounter = "ops", .pSize = "bytes_per_record"}) {}
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nthe hour minus minutes 20-30: state file %llu bytes, %llu records\n",
                (unsigned long long)g_StateBytes, (unsigned long long)g_Records);
    std::printf("ratio: ours / engine rate (1 = as fast; the goal is 1/1.2 = 0.83 or more)\n");
    PrintRatio("undo + redo, wrapper vs engine", "BM_WrapperUndoRedo", "BM_EngineSaveRestoreRestore");
    PrintRatio("GetVideoFramesInfo, wrapper vs engine", "BM_WrapperFramesInfo", "BM_EngineFramesInfo");
  }
};

// The video and audio record counts of a state file (hidden records included): after the version,
// the video count, its 72-byte records, then the audio count.
uint64_t StateRecords(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return 0;
  uint32_t head[2] = {}, audio = 0;
  bool ok = std::fread(head, 4, 2, f) == 2 && std::fseek(f, long(8 + uint64_t(head[1]) * 72), SEEK_SET) == 0 &&
            std::fread(&audio, 4, 1, f) == 1;
  std::fclose(f);
  return ok ? uint64_t(head[1]) + audio : 0;
}

// Both editors on the hour with the work folder as their temp folder, each with an undo point
// before the delete: the wrapper's through its manager, the engine's as a state file.
bool Prepare() {
  const std::u16string hour = W(qelbench::HourPath()), folder = W(Folder());
  g_Core = TQelEditorCore::Create(QelPlayerCore::TVideoRenderer_GDI);
  if (!g_Core->Open(hour)) return false;
  g_Core->SetTempFolder(folder);
  g_Manager = std::make_unique<TQelUndoRedoManager>(g_Core, folder);
  if (!g_Manager->CreateUndoRedoStep(u"delete", std::make_shared<TQelEditorParams>(), QelPlayerCore::TUndoOperation) ||
      !g_Core->DeleteFrames(kFirst, kLast))
    return false;

  g_Base = std::make_unique<TQelEditorBase>(TVideoRenderer_GDI);
  if (!g_Base->Open(hour.c_str())) return false;
  g_Base->SetTempFolder(folder.c_str());
  if (!g_Base->SaveStateToFile(W(BaseUndo()).c_str()) || !g_Base->DeleteFrames(kFirst, kLast) ||
      !g_Base->SaveStateToFile(W(BaseRedo()).c_str()))
    return false;
  g_StateBytes = qelbench::FileSize(BaseRedo());
  g_Records = StateRecords(BaseRedo());
  return g_StateBytes > 0 && g_Records > 0;
}

void Release() {
  g_Manager.reset();
  if (g_Core) g_Core->Close();
  g_Core.reset();
  if (g_Base) g_Base->Close();
  g_Base.reset();
}

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  return qelbench::RunInWorkFolder(argc, argv, reporter, g_Work,
                                   {.Record = qelbench::MakeHour,
                                    .pFolder = "undo",
                                    .Prepare = Prepare,
                                    .pPrepareError = "unable to open the hour or record its undo point",
                                    .Release = Release});
}
