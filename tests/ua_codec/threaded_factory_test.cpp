// One encoder factory and one decoder factory shared by several threads,
// each opening its own instances, as channels do.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "codec_fixture.h"

namespace
{

TEST(SharedFactories, ThreadsOpenAndUseTheirOwnInstances)
{
    codec::Context ctx;
    OpcUa_Encoder* encoders = nullptr;
    OpcUa_Decoder* decoders = nullptr;
    // Each factory is created once and shared by all four threads, which open their own encoders
    // and decoders from it.
    ASSERT_EQ(OpcUa_Good, OpcUa_BinaryEncoder_Create(&encoders));
    ASSERT_EQ(OpcUa_Good, OpcUa_BinaryDecoder_Create(&decoders));
    // One counter per thread, each written only by its own thread and read only after join.
    std::vector<int> failures(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
    {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i)
            {
                OpcUa_Stream* out = nullptr;
                OpcUa_Encoder* e = nullptr;
                OpcUa_Variant v;
                OpcUa_Variant_Initialize(&v);
                v.Datatype = OpcUa_BuiltInType_Int32;
                // t * 1000 + i is unique per thread and iteration because i stays below 200.
                // Thread 2, iteration 5 writes 2005, so a value crossing between threads fails the
                // check.
                v.Value.Int32 = t * 1000 + i;
                bool ok = OpcUa_MemoryStream_CreateWriteable(64, 0, &out) == OpcUa_Good &&
                          encoders->Open(encoders, out, ctx.Get(), &e) == OpcUa_Good &&
                          e->WriteVariant(e, nullptr, &v, nullptr) == OpcUa_Good;
                // Closed whether or not the chain above succeeded; the && chain stops at its first
                // failing step.
                OpcUa_Encoder_Close(encoders, &e);
                OpcUa_Byte* data = nullptr;
                OpcUa_UInt32 length = 0;
                // The stream is closed before its data is taken.
                ok = ok && OpcUa_Stream_Close(out) == OpcUa_Good &&
                     OpcUa_MemoryStream_GetData(out, &data, &length) == OpcUa_Good;
                OpcUa_Stream* in = nullptr;
                OpcUa_Decoder* d = nullptr;
                OpcUa_Variant back;
                OpcUa_Variant_Initialize(&back);
                ok = ok && OpcUa_MemoryStream_CreateReadable(data, length, OpcUa_False, &in) == OpcUa_Good &&
                     decoders->Open(decoders, in, ctx.Get(), &d) == OpcUa_Good &&
                     d->ReadVariant(d, nullptr, &back) == OpcUa_Good && back.Value.Int32 == t * 1000 + i;
                OpcUa_Decoder_Close(decoders, &d);
                OpcUa_Stream_Delete(&in);
                // in was opened over data taken from out, so out is deleted after in.
                OpcUa_Stream_Delete(&out);
                failures[static_cast<size_t>(t)] += ok ? 0 : 1;
            }
        });
    }
    for (std::thread& th : threads) th.join();
    for (int f : failures) EXPECT_EQ(0, f);
    OpcUa_Encoder_Delete(&encoders);
    OpcUa_Decoder_Delete(&decoders);
}

} // namespace
