// Speed of the binary codec: decode, encode and size of the comparison
// messages (GetEndpointsResponse of 8 endpoints, FindServersResponse of 10
// servers, ReadResponse of 1,000 DataValues, as node-opcua writes them:
// compare_node.py makes them), and of a Variant of Double[65,536] and of an
// array of 10,000 short Strings, against floors that copy the same bytes:
//   Memcpy/        the message's bytes copied between two buffers placed as
//                  large fresh blocks of the heap are (16 bytes into a page
//                  each, so source and destination lie at the same offset
//                  modulo 4 KiB, the placement a copy runs fastest at);
//   AllocCopyFree/ what a decode that owns its array pays at least: a fresh
//                  heap block of the elements' bytes, the elements copied
//                  into it from where the decoder reads them, the block
//                  freed;
//   EncodeCopy/    the elements copied from the decoded array to where the
//                  encoder writes them (the output stream's buffer behind
//                  the Variant's 5 header bytes): the encode's own placement.
// The last two only for fixed-width arrays. Decode rows also report, after
// their decode-and-clear runs, the bytes the calling thread's allocator
// cache holds (cache_bytes) and the heap in use beyond what it was before
// the runs once that cache is handed back (heap_delta, and
// heap_delta_per_decode, below 1 byte when nothing stays allocated).
//
// Usage: ua_codec_bench [--messages=DIR] [benchmark flags]
//   DIR holds <name>.bin files: a message (type id and body) or, for names
//   beginning with "Variant", one Variant. Without it, the two Variants are
//   made here.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "codec_fixture.h"
#include "opcua_p_memory.h"

namespace
{

using codec::Bytes;

codec::Context& Ctx()
{
    static codec::Context* c = new codec::Context();
    return *c;
}

// An input stream over fixed bytes, rewound before each use.
struct Input
{
    Bytes bytes;
    OpcUa_Stream* stream = nullptr;
    OpcUa_Decoder* factory = nullptr;
    explicit Input(Bytes b) : bytes(std::move(b))
    {
        (void)OpcUa_MemoryStream_CreateReadable(bytes.data(), static_cast<OpcUa_UInt32>(bytes.size()), OpcUa_False, &stream);
        (void)OpcUa_BinaryDecoder_Create(&factory);
    }
    ~Input()
    {
        OpcUa_Decoder_Delete(&factory);
        OpcUa_Stream_Delete(&stream);
    }
    template <typename Fn>
    OpcUa_StatusCode Read(Fn&& fn)
    {
        (void)OpcUa_Stream_SetPosition(stream, 0);
        OpcUa_Decoder* d = nullptr;
        OpcUa_StatusCode st = factory->Open(factory, stream, Ctx().Get(), &d);
        if (!OpcUa_IsBad(st)) st = fn(d);
        OpcUa_Decoder_Close(factory, &d);
        return st;
    }
};

// An output stream with room for `size` bytes, rewound before each use.
struct Output
{
    OpcUa_Stream* stream = nullptr;
    OpcUa_Encoder* factory = nullptr;
    explicit Output(size_t size)
    {
        (void)OpcUa_MemoryStream_CreateWriteable(static_cast<OpcUa_UInt32>(size + 4096), 0, &stream);
        (void)OpcUa_BinaryEncoder_Create(&factory);
    }
    ~Output()
    {
        OpcUa_Encoder_Delete(&factory);
        OpcUa_Stream_Delete(&stream);
    }
    template <typename Fn>
    OpcUa_StatusCode Write(Fn&& fn)
    {
        (void)OpcUa_Stream_SetPosition(stream, 0);
        OpcUa_Encoder* e = nullptr;
        OpcUa_StatusCode st = factory->Open(factory, stream, Ctx().Get(), &e);
        if (!OpcUa_IsBad(st)) st = fn(e);
        OpcUa_Encoder_Close(factory, &e);
        return st;
    }
};

void Fail(benchmark::State& state, OpcUa_StatusCode st)
{
    char text[64];
    std::snprintf(text, sizeof(text), "status 0x%08X", st);
    state.SkipWithError(text);
}

// Heap bytes in use once the calling thread's allocator cache is handed back.
size_t HeapInUse()
{
    OpcUa_P_Memory_ReleaseCache();
    return mallinfo2().uordblks;
}

// Records what a decode-and-clear loop leaves: cache_bytes held by the
// thread's allocator cache, heap_delta beyond `before` (from HeapInUse), and
// heap_delta_per_decode. The heap's count moves by a few dozen bytes with
// its own bookkeeping (blocks it keeps for reuse count as in use), so a leak
// shows as a delta that grows with the decodes, 1 byte or more per decode.
void ReportMemory(benchmark::State& state, size_t before)
{
    const double cached = OpcUa_P_Memory_GetCachedBytes();
    const double delta = static_cast<double>(HeapInUse()) - static_cast<double>(before);
    state.counters["cache_bytes"] = cached;
    state.counters["heap_delta"] = delta;
    state.counters["heap_delta_per_decode"] = delta / static_cast<double>(state.iterations());
}

void DecodeMessage(benchmark::State& state, Bytes bytes)
{
    Input in(std::move(bytes));
    {
        // A first decode sets up whatever stays set up.
        OpcUa_EncodeableType* type = nullptr;
        void* message = nullptr;
        if (OpcUa_IsGood(in.Read([&](OpcUa_Decoder* d) { return d->ReadMessage(d, &type, &message); })))
        {
            OpcUa_EncodeableObject_Delete(type, &message);
        }
    }
    const size_t before = HeapInUse();
    for (auto _ : state)
    {
        OpcUa_EncodeableType* type = nullptr;
        void* message = nullptr;
        OpcUa_StatusCode st = in.Read([&](OpcUa_Decoder* d) { return d->ReadMessage(d, &type, &message); });
        if (OpcUa_IsBad(st)) { Fail(state, st); break; }
        OpcUa_EncodeableObject_Delete(type, &message);
    }
    ReportMemory(state, before);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.bytes.size()));
}

// Decodes once, then runs `body(encoder, message, type)` per iteration.
template <typename Fn>
void WithMessage(benchmark::State& state, Bytes bytes, Fn&& body)
{
    Input in(bytes);
    OpcUa_EncodeableType* type = nullptr;
    void* message = nullptr;
    OpcUa_StatusCode st = in.Read([&](OpcUa_Decoder* d) { return d->ReadMessage(d, &type, &message); });
    if (OpcUa_IsBad(st)) { Fail(state, st); return; }
    Output out(bytes.size());
    for (auto _ : state)
    {
        st = out.Write([&](OpcUa_Encoder* e) { return body(e, message, type); });
        if (OpcUa_IsBad(st)) { Fail(state, st); break; }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
    OpcUa_EncodeableObject_Delete(type, &message);
}

void EncodeMessage(benchmark::State& state, Bytes bytes)
{
    WithMessage(state, std::move(bytes), [](OpcUa_Encoder* e, void* m, OpcUa_EncodeableType* t) { return e->WriteMessage(e, m, t); });
}

void SizeMessage(benchmark::State& state, Bytes bytes)
{
    WithMessage(state, std::move(bytes), [](OpcUa_Encoder* e, void* m, OpcUa_EncodeableType* t) {
        OpcUa_Int32 size = 0;
        OpcUa_StatusCode st = t->GetSize(m, e, &size);
        benchmark::DoNotOptimize(size);
        return st;
    });
}

void DecodeVariant(benchmark::State& state, Bytes bytes)
{
    Input in(std::move(bytes));
    const size_t before = HeapInUse();
    for (auto _ : state)
    {
        OpcUa_Variant v;
        OpcUa_StatusCode st = in.Read([&](OpcUa_Decoder* d) { return d->ReadVariant(d, nullptr, &v); });
        if (OpcUa_IsBad(st)) { Fail(state, st); break; }
        OpcUa_Variant_Clear(&v);
    }
    ReportMemory(state, before);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.bytes.size()));
}

template <bool SizeOnly>
void EncodeVariant(benchmark::State& state, Bytes bytes)
{
    Input in(bytes);
    OpcUa_Variant v;
    OpcUa_StatusCode st = in.Read([&](OpcUa_Decoder* d) { return d->ReadVariant(d, nullptr, &v); });
    if (OpcUa_IsBad(st)) { Fail(state, st); return; }
    Output out(bytes.size());
    for (auto _ : state)
    {
        OpcUa_Int32 size = 0;
        st = out.Write([&](OpcUa_Encoder* e) { return e->WriteVariant(e, nullptr, &v, SizeOnly ? &size : nullptr); });
        benchmark::DoNotOptimize(size);
        if (OpcUa_IsBad(st)) { Fail(state, st); break; }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
    OpcUa_Variant_Clear(&v);
}

// A buffer of n bytes starting 16 bytes into a page, where the heap places
// the data of a large fresh block.
struct PagePlaced
{
    void* page;
    OpcUa_Byte* data;
    explicit PagePlaced(size_t n)
        : page(std::aligned_alloc(4096, (n + 16 + 4095) / 4096 * 4096)), data(static_cast<OpcUa_Byte*>(page) + 16)
    {
    }
    ~PagePlaced() { std::free(page); }
    PagePlaced(const PagePlaced&) = delete;
    PagePlaced& operator=(const PagePlaced&) = delete;
};

// The bulk floor: the message's bytes copied, source and destination placed
// alike (see the top of the file).
void Memcpy(benchmark::State& state, Bytes bytes)
{
    PagePlaced from(bytes.size());
    PagePlaced to(bytes.size());
    std::memcpy(from.data, bytes.data(), bytes.size());
    for (auto _ : state)
    {
        std::memcpy(to.data, from.data, bytes.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

// Where a fixed-width array Variant's elements start in its encoding (mask
// byte, Int32 count), and their bytes; 0 bytes for any other Variant.
constexpr size_t kArrayHeader = 5;

size_t FixedArrayBytes(const Bytes& bytes)
{
    if (bytes.size() < kArrayHeader || bytes[0] != (0x80 | OpcUa_BuiltInType_Double))
    {
        return 0;
    }
    return bytes.size() - kArrayHeader;
}

// The floor of a decode that owns its array: allocate, copy from where the
// decoder reads the elements, free.
void AllocCopyFree(benchmark::State& state, Bytes bytes)
{
    Input in(std::move(bytes));
    const size_t n = FixedArrayBytes(in.bytes);
    const OpcUa_Byte* from = in.bytes.data() + kArrayHeader;
    // Where the heap puts the block, as it does again in every round.
    void* probe = std::malloc(n);
    const uintptr_t to = reinterpret_cast<uintptr_t>(probe);
    std::free(probe);
    for (auto _ : state)
    {
        void* block = std::malloc(n);
        std::memcpy(block, from, n);
        benchmark::DoNotOptimize(block);
        benchmark::ClobberMemory();
        std::free(block);
    }
    state.counters["dst_after_src_mod_4k"] = static_cast<double>((to - reinterpret_cast<uintptr_t>(from)) % 4096);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.bytes.size()));
}

// The elements copied as the encoder copies them: from the decoded array to
// the output stream's buffer behind the header. Reports the destination's
// distance after the source modulo 4 KiB (a few bytes after is the placement
// at which copies run slowest).
void EncodeCopy(benchmark::State& state, Bytes bytes)
{
    Input in(bytes);
    OpcUa_Variant v;
    OpcUa_StatusCode st = in.Read([&](OpcUa_Decoder* d) { return d->ReadVariant(d, nullptr, &v); });
    if (OpcUa_IsBad(st)) { Fail(state, st); return; }
    Output out(bytes.size());
    auto* ms = static_cast<OpcUa_MemoryStream*>(out.stream->Handle);
    OpcUa_Byte* to = ms->pBuffer->Data + kArrayHeader;
    const void* from = v.Value.Array.Value.Array;
    const size_t n = FixedArrayBytes(bytes);
    for (auto _ : state)
    {
        std::memcpy(to, from, n);
        benchmark::ClobberMemory();
    }
    state.counters["dst_after_src_mod_4k"] =
        static_cast<double>((reinterpret_cast<uintptr_t>(to) - reinterpret_cast<uintptr_t>(from)) % 4096);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
    OpcUa_Variant_Clear(&v);
}

Bytes DoubleVariant()
{
    Bytes b = {0x8B};
    OpcUa_Int32 n = 65536;
    b.insert(b.end(), reinterpret_cast<OpcUa_Byte*>(&n), reinterpret_cast<OpcUa_Byte*>(&n) + 4);
    for (int i = 0; i < n; ++i)
    {
        double d = i * 1.5;
        b.insert(b.end(), reinterpret_cast<OpcUa_Byte*>(&d), reinterpret_cast<OpcUa_Byte*>(&d) + 8);
    }
    return b;
}

Bytes StringVariant()
{
    Bytes b = {0x8C};
    OpcUa_Int32 n = 10000;
    b.insert(b.end(), reinterpret_cast<OpcUa_Byte*>(&n), reinterpret_cast<OpcUa_Byte*>(&n) + 4);
    for (int i = 0; i < n; ++i)
    {
        std::string s = "tag" + std::to_string(i);
        OpcUa_Int32 len = static_cast<OpcUa_Int32>(s.size());
        b.insert(b.end(), reinterpret_cast<OpcUa_Byte*>(&len), reinterpret_cast<OpcUa_Byte*>(&len) + 4);
        b.insert(b.end(), s.begin(), s.end());
    }
    return b;
}

void Register(const std::string& name, const Bytes& bytes)
{
    if (name.rfind("Variant", 0) == 0)
    {
        benchmark::RegisterBenchmark(("Decode/" + name).c_str(), DecodeVariant, bytes);
        benchmark::RegisterBenchmark(("Encode/" + name).c_str(), EncodeVariant<false>, bytes);
        benchmark::RegisterBenchmark(("GetSize/" + name).c_str(), EncodeVariant<true>, bytes);
    }
    else
    {
        benchmark::RegisterBenchmark(("Decode/" + name).c_str(), DecodeMessage, bytes);
        benchmark::RegisterBenchmark(("Encode/" + name).c_str(), EncodeMessage, bytes);
        benchmark::RegisterBenchmark(("GetSize/" + name).c_str(), SizeMessage, bytes);
    }
    benchmark::RegisterBenchmark(("Memcpy/" + name).c_str(), Memcpy, bytes);
    if (FixedArrayBytes(bytes) != 0)
    {
        benchmark::RegisterBenchmark(("AllocCopyFree/" + name).c_str(), AllocCopyFree, bytes);
        benchmark::RegisterBenchmark(("EncodeCopy/" + name).c_str(), EncodeCopy, bytes);
    }
}

} // namespace

int main(int argc, char** argv)
{
    std::string dir;
    for (int i = 1; i < argc; ++i)
    {
        if (std::strncmp(argv[i], "--messages=", 11) == 0)
        {
            dir = argv[i] + 11;
            for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
            --argc;
            break;
        }
    }
    if (!dir.empty())
    {
        for (const auto& file : std::filesystem::directory_iterator(dir))
        {
            if (file.path().extension() != ".bin") continue;
            std::ifstream f(file.path(), std::ios::binary);
            Bytes bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            Register(file.path().stem().string(), bytes);
        }
    }
    else
    {
        Register("VariantDouble65536", DoubleVariant());
        Register("VariantString10000", StringVariant());
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
