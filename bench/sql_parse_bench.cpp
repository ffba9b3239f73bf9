// SQL normalisation over a corpus of realistic statements in every parameter
// style (bench/data/sql_corpus.txt), against a plain byte loop over the same
// corpus in the same run: compare the bytes/s of SqlNormalize and ByteLoop.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/enums.h"
#include "common/helpers.h"
#include "common/utils/sql_normalizer.h"
#include "common/utils/sql_parse.h"

namespace {

struct Statement {
  common::ParameterStyleType style;
  std::string text;
  std::int32_t hash;
};

// Each line: the style number, a tab, the statement with "\\" and "\n"
// escaped.
std::vector<Statement> LoadCorpus() {
  const std::string path = std::string(TALVOREN_SOURCE_DIR) + "/bench/data/sql_corpus.txt";
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::exit(1);
  }
  std::vector<Statement> corpus;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() < 3 || line[1] != '\t') continue;
    Statement s;
    s.style = static_cast<common::ParameterStyleType>(line[0] - '0');
    for (std::size_t i = 2; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) {
        ++i;
        s.text.push_back(line[i] == 'n' ? '\n' : line[i]);
      } else {
        s.text.push_back(line[i]);
      }
    }
    s.hash = common::GetHashCode(s.text);
    corpus.push_back(std::move(s));
  }
  return corpus;
}

const std::vector<Statement>& Corpus() {
  static const std::vector<Statement> corpus = LoadCorpus();
  return corpus;
}

std::int64_t CorpusBytes() {
  std::int64_t n = 0;
  for (const auto& s : Corpus()) n += static_cast<std::int64_t>(s.text.size());
  return n;
}

// The baseline: visit every byte once, one at a time, and copy it out, as a
// scanner at its cheapest would. Kept scalar so that it stays a byte loop.
__attribute__((noinline, optimize("no-tree-vectorize"))) std::uint64_t CopyBytes(
    const std::string& in, std::string& out) {
  std::uint64_t quotes = 0;
  char* w = out.data();
  for (char c : in) {
    *w++ = c;
    quotes += c == '\'';
  }
  return quotes;
}

void ByteLoop(benchmark::State& state) {
  std::string out(1 << 20, '\0');
  for (auto _ : state) {
    std::uint64_t quotes = 0;
    for (const auto& s : Corpus()) {
      if (out.size() < s.text.size()) out.resize(s.text.size());
      quotes += CopyBytes(s.text, out);
    }
    benchmark::DoNotOptimize(quotes);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * CorpusBytes());
  state.counters["statements"] = static_cast<double>(Corpus().size());
}

// Everything a cache miss of SqlParse does but building and interning the
// shared record: both passes into reused buffers and the normal form's hash.
void SqlNormalize(benchmark::State& state) {
  utils::SqlNormalizer normalizer;
  const bool table_names = state.range(0) != 0;
  for (auto _ : state) {
    std::int64_t marks = 0;
    std::int32_t hashes = 0;
    for (const auto& s : Corpus()) {
      normalizer.Normalize(s.text, table_names, s.style);
      hashes ^= common::GetHashCode(normalizer.ParsedSql());
      marks += static_cast<std::int64_t>(normalizer.InlineParameterIndex().size() +
                                         normalizer.BoundParameterIndex().size());
    }
    benchmark::DoNotOptimize(marks);
    benchmark::DoNotOptimize(hashes);
  }
  state.SetBytesProcessed(state.iterations() * CorpusBytes());
}

// A cache miss of SqlParse without the cache: the passes, the hash and the
// record that would be interned (its texts and lists are the allocations a
// miss cannot avoid).
void NormalizeSqlRecord(benchmark::State& state) {
  for (auto _ : state) {
    std::size_t total = 0;
    for (const auto& s : Corpus()) {
      const utils::SQL record = utils::NormalizeSql(s.hash, s.text, true, s.style);
      total += record.ParsedSql.size();
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(state.iterations() * CorpusBytes());
}

// SqlParse answered from the cache (the corpus is smaller than its capacity).
void SqlParseCached(benchmark::State& state) {
  for (const auto& s : Corpus()) utils::SqlParse(s.hash, s.text, true, true, s.style);
  for (auto _ : state) {
    std::size_t total = 0;
    for (const auto& s : Corpus()) {
      total += utils::SqlParse(s.hash, s.text, true, true, s.style)->ParsedSql.size();
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(state.iterations() * CorpusBytes());
}

BENCHMARK(ByteLoop);
BENCHMARK(SqlNormalize)->Arg(1)->Arg(0)->ArgName("table_names");
BENCHMARK(NormalizeSqlRecord);
BENCHMARK(SqlParseCached);

}  // namespace
