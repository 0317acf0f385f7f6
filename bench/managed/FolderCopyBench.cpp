// Copying an editor temp folder (TQelUndoRedoManager::CopyCurrentEditorFilesAndState) against
// `cp -a` of the same folder, in the same run:
//  - a folder holding a 200 MB storage file (really copied), a locker, an object file and an undo
//    step, with a fresh final state written into the copy;
//  - the same with the 200 MB file named .mp4, which the copy hard-links, against `cp -al`.
// Each copy goes into a new folder beside the temp folder (one file system); the page cache holds
// the source throughout. Ratios (ours / reference, by MB/s) are printed at the end.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/BenchSupport.h"
#include "managed/QelEditorCore.h"
#include "managed/QelUndoRedoManager.h"
#include "platform/win32/Win32Api.h"

using namespace QelPlayerCore;
namespace fs = std::filesystem;

namespace {

constexpr size_t kBigBytes = size_t(200) << 20;

// One editor and its temp folder per case.
struct TCase {
  std::shared_ptr<TQelEditorCore> editor;
  std::shared_ptr<TQelTempFolderDescriptor> descriptor;
  std::unique_ptr<TQelUndoRedoManager> manager;
  std::string temp;  // without the trailing "/"
};

std::string g_Work;
TCase g_Storage, g_Movie;
int g_Serial = 0;

bool WriteBig(const std::string& path) {
  std::vector<char> block(1 << 20);
  for (size_t i = 0; i < block.size(); ++i) block[i] = char(i * 131 + (i >> 9));
  std::ofstream out(path, std::ios::binary);
  for (size_t done = 0; done < kBigBytes; done += block.size()) {
    block[0] = char(done >> 20);  // no two blocks alike
    out.write(block.data(), std::streamsize(block.size()));
  }
  return bool(out);
}

bool Prepare(TCase& c, const std::string& movie, const char* bigName) {
  c.editor = TQelEditorCore::Create(TVideoRenderer_GDI);
  if (!c.editor->Open(Utf8ToUtf16(movie))) return false;
  if (!TQelUndoRedoManager::GenerateCreateAndLockTempFolder(Utf8ToUtf16(movie), c.descriptor)) return false;
  c.editor->SetTempFolder(c.descriptor->strTempFolder);
  c.manager = std::make_unique<TQelUndoRedoManager>(c.editor, c.descriptor->strTempFolder);
  c.temp = Utf16ToUtf8(c.descriptor->strTempFolder);
  c.temp.pop_back();
  std::ofstream(c.temp + "/object.bin") << std::string(64 << 10, 'o');
  std::ofstream(c.temp + "/1A2B.Undo.EditorBase") << std::string(4 << 10, 'u');
  return WriteBig(c.temp + "/" + bigName);
}

// A folder name not used before in this run.
std::string NextDestination(const char* what) { return g_Work + "/" + what + "-" + std::to_string(++g_Serial); }

void Remove(const std::string& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
}

void Ours(benchmark::State& state, TCase& c) {
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dest = NextDestination("ours");
    fs::create_directory(dest);
    state.ResumeTiming();
    if (!c.manager->CopyCurrentEditorFilesAndState(Utf8ToUtf16(dest), nullptr))
      return state.SkipWithError("copy failed");
    state.PauseTiming();
    Remove(dest);
    state.ResumeTiming();
  }
  state.counters["MBps"] = benchmark::Counter(double(kBigBytes >> 20) * double(state.iterations()),
                                              benchmark::Counter::kIsRate);
}

void Cp(benchmark::State& state, TCase& c, const char* options) {
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dest = NextDestination("cp");
    state.ResumeTiming();
    if (qelbench::Run(std::string("cp ") + options + " '" + c.temp + "' '" + dest + "'") != 0)
      return state.SkipWithError("cp failed");
    state.PauseTiming();
    Remove(dest);
    state.ResumeTiming();
  }
  state.counters["MBps"] = benchmark::Counter(double(kBigBytes >> 20) * double(state.iterations()),
                                              benchmark::Counter::kIsRate);
}

void BM_StorageFolder_Ours(benchmark::State& state) { Ours(state, g_Storage); }
void BM_StorageFolder_CpA(benchmark::State& state) { Cp(state, g_Storage, "-a"); }
void BM_LinkedMovieFolder_Ours(benchmark::State& state) { Ours(state, g_Movie); }
void BM_LinkedMovieFolder_CpAl(benchmark::State& state) { Cp(state, g_Movie, "-al"); }

BENCHMARK(BM_StorageFolder_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_StorageFolder_CpA)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_LinkedMovieFolder_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_LinkedMovieFolder_CpAl)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);

// A short movie for the editors, made once.
std::string Clip() {
  const std::string path = qelbench::DataDir() + "/foldercopy_clip.mp4";
  return qelbench::MakeOnce(path, "a 2 s clip",
                            "ffmpeg -hide_banner -loglevel error -y -f lavfi "
                            "-i testsrc2=size=320x240:rate=30:duration=2 "
                            "-c:v libx264 -preset ultrafast -bf 0 -pix_fmt yuv420p")
             ? path
             : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string clip = Clip();
  if (clip.empty()) {
    std::fprintf(stderr, "unable to make the clip with ffmpeg\n");
    return 1;
  }
  qelbench::TTempFolder work;
  g_Work = work.Path();
  // Two movies, so that each has a temp folder of its own.
  const std::string a = work.File("storage.mp4"), b = work.File("movie.mp4");
  fs::copy_file(clip, a);
  fs::copy_file(clip, b);
  if (!Prepare(g_Storage, a, "1f2e3d_4c5b.editorstorage") || !Prepare(g_Movie, b, "merged.mp4")) {
    std::fprintf(stderr, "unable to open the clip or fill its temp folder\n");
    return 1;
  }
  qelbench::InitializeInterleaved(argc, argv);
  qelbench::TRatioReporter reporter({.pCounter = "MBps", .bBest = true, .iNameWidth = 56});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // By the best MB/s of each; the time ratio is its inverse (the goal: at most 1.2).
  const auto print = [&](const char* what, const char* ours, const char* ref) {
    reporter.PrintRatio(what, ours, ref);
    if (reporter.Rate(ours) > 0)
      std::printf("  time ours / reference %.2f\n", reporter.Rate(ref) / reporter.Rate(ours));
  };
  print("200 MB storage folder: ours / cp -a", "BM_StorageFolder_Ours", "BM_StorageFolder_CpA");
  print("200 MB movie folder (linked): ours / cp -al", "BM_LinkedMovieFolder_Ours", "BM_LinkedMovieFolder_CpAl");
  for (TCase* c : {&g_Storage, &g_Movie}) {
    c->manager.reset();
    c->editor->Close();
    c->descriptor.reset();
  }
  return 0;
}
