// Value conversions between VARIANTs and host arrays, per element.
//
// VariantToArray/R8:    a VARIANT holding a 10,000-element SAFEARRAY of
//                       doubles to a 1xN host double row (and freeing it).
// ArrayToVariant/R8:    a 1x10,000 host double row to a VT_ARRAY|VT_R8
//                       VARIANT (and clearing it).
// VariantToArray/BSTR:  a 1,000-element SAFEARRAY of 24-character BSTRs to a
//                       1xN cell of char rows.
// ArrayToVariant/BSTR:  a 1x1,000 cell of 24-character char rows to a
//                       VT_ARRAY|VT_BSTR VARIANT.
// Baseline/*:           the floor for the same data: creating the host
//                       array(s) and copying the elements with memcpy, no
//                       conversion (doubles; UTF-16 texts copied as they are).
// Items processed are elements, so the reported rate is per element and the
// ratio to the baseline is the cost of the conversion itself.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "converter.h"

namespace {

constexpr std::size_t kDoubles = 10000;
constexpr std::size_t kTexts = 1000;
const char16_t kText[] = u"Random.Int4 value #12345";  // 24 characters

VARIANT doubleArrayVariant() {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_ARRAY | VT_R8;
  v.parray = SafeArrayCreateVector(VT_R8, 0, kDoubles);
  void* data = nullptr;
  SafeArrayAccessData(v.parray, &data);
  for (std::size_t i = 0; i < kDoubles; ++i) static_cast<double*>(data)[i] = 0.5 * static_cast<double>(i);
  SafeArrayUnaccessData(v.parray);
  return v;
}

VARIANT textArrayVariant() {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_ARRAY | VT_BSTR;
  v.parray = SafeArrayCreateVector(VT_BSTR, 0, kTexts);
  void* data = nullptr;
  SafeArrayAccessData(v.parray, &data);
  for (std::size_t i = 0; i < kTexts; ++i) static_cast<BSTR*>(data)[i] = SysAllocString(kText);
  SafeArrayUnaccessData(v.parray);
  return v;
}

void VariantToArray_R8(benchmark::State& state) {
  VARIANT v = doubleArrayVariant();
  for (auto _ : state) {
    vkArray a = CConverter::variantToArray(&v, 1033);
    benchmark::DoNotOptimize(a);
    vkDestroyArray(a);
  }
  VariantClear(&v);
  state.SetItemsProcessed(state.iterations() * static_cast<long>(kDoubles));
}
BENCHMARK(VariantToArray_R8);

void ArrayToVariant_R8(benchmark::State& state) {
  vkArray a = vkCreateDoubleMatrix(1, kDoubles, vkREAL);
  for (std::size_t i = 0; i < kDoubles; ++i) vkGetPr(a)[i] = 0.5 * static_cast<double>(i);
  for (auto _ : state) {
    VARIANT v;
    benchmark::DoNotOptimize(CConverter::arrayToVariant(&v, VT_ARRAY | VT_R8, a));
    VariantClear(&v);
  }
  vkDestroyArray(a);
  state.SetItemsProcessed(state.iterations() * static_cast<long>(kDoubles));
}
BENCHMARK(ArrayToVariant_R8);

void Baseline_R8(benchmark::State& state) {
  std::vector<double> source(kDoubles, 0.5);
  for (auto _ : state) {
    vkArray a = vkCreateDoubleMatrix(1, kDoubles, vkREAL);
    std::memcpy(vkGetPr(a), source.data(), kDoubles * sizeof(double));
    benchmark::DoNotOptimize(a);
    vkDestroyArray(a);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<long>(kDoubles));
}
BENCHMARK(Baseline_R8);

void VariantToArray_BSTR(benchmark::State& state) {
  VARIANT v = textArrayVariant();
  for (auto _ : state) {
    vkArray a = CConverter::variantToArray(&v, 1033);
    benchmark::DoNotOptimize(a);
    vkDestroyArray(a);
  }
  VariantClear(&v);
  state.SetItemsProcessed(state.iterations() * static_cast<long>(kTexts));
}
BENCHMARK(VariantToArray_BSTR);

void ArrayToVariant_BSTR(benchmark::State& state) {
  const std::string narrow = CConverter::toNarrow(kText);
  vkArray cell = vkCreateCellMatrix(1, kTexts);
  for (std::size_t i = 0; i < kTexts; ++i) vkSetCell(cell, i, vkCreateString(narrow.c_str()));
  for (auto _ : state) {
    VARIANT v;
    benchmark::DoNotOptimize(CConverter::arrayToVariant(&v, VT_ARRAY | VT_BSTR, cell));
    VariantClear(&v);
  }
  vkDestroyArray(cell);
  state.SetItemsProcessed(state.iterations() * static_cast<long>(kTexts));
}
BENCHMARK(ArrayToVariant_BSTR);

void Baseline_BSTR(benchmark::State& state) {
  const std::size_t length = std::char_traits<char16_t>::length(kText);
  for (auto _ : state) {
    vkArray cell = vkCreateCellMatrix(1, kTexts);
    for (std::size_t i = 0; i < kTexts; ++i) {
      const vkSize dims[2] = {1, length};
      vkArray row = vkCreateCharArray(2, dims);
      std::memcpy(vkGetChars(row), kText, length * sizeof(char16_t));
      vkSetCell(cell, i, row);
    }
    benchmark::DoNotOptimize(cell);
    vkDestroyArray(cell);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<long>(kTexts));
}
BENCHMARK(Baseline_BSTR);

}  // namespace
