// The fixtures made by node-opcua: each decodes completely and is written
// back byte for byte; every prefix of each fails cleanly; an allocation
// failure at every allocation of each decode fails cleanly; and a few
// messages are checked field by field.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "opcua_p_memory.h"
#include "vectors.h"

namespace
{

using codec::Bytes;
using codec::FromHex;
using codec::ToHex;

// Run over memory streams (read and written in place), over streams that
// only pass Read and Write on, as transport streams do, and over such streams
// that also tell how many bytes remain, as the secure input stream does.
class Vectors : public ::testing::TestWithParam<codec::StreamKind>
{
protected:
    codec::Context ctx;
    // Holds the parameter's stream kind in force from SetUp until TearDown.
    std::unique_ptr<codec::StreamKindScope> scope;

    void SetUp() override { scope = std::make_unique<codec::StreamKindScope>(GetParam()); }
    void TearDown() override { scope.reset(); }

    // Decodes `in` as `kind`; with `reencode`, writes the value back into
    // *out.
    OpcUa_StatusCode Run(const std::string& kind, const Bytes& in, bool reencode, Bytes* out, bool* initialised,
                         OpcUa_UInt32* consumed = nullptr)
    {
        OpcUa_StatusCode encodeStatus = OpcUa_Good;
        OpcUa_StatusCode decodeStatus = OpcUa_Good;
        out->clear();
        // Decoding runs inside the encode callback, so the encoder is open while DecodeKind writes
        // back. The callback returns encodeStatus, so a failed write fails the Encode. The decode
        // status comes out separately through decodeStatus.
        OpcUa_StatusCode st = codec::Encode(ctx.Get(), [&](OpcUa_Encoder* e) {
            decodeStatus = codec::Decode(ctx.Get(), in, [&](OpcUa_Decoder* d) {
                return codec::DecodeKind(kind, d, reencode ? e : nullptr, &encodeStatus, initialised);
            }, consumed);
            return encodeStatus;
        }, out);
        // Encode is expected to succeed even when the decode fails, because no write is attempted
        // then and encodeStatus stays Good.
        EXPECT_EQ(OpcUa_Good, st);
        return decodeStatus;
    }
};

TEST_P(Vectors, EachDecodesCompletelyAndIsWrittenBackUnchanged)
{
    // At least 40 fixtures are required, so a shrunken fixture list is noticed.
    ASSERT_GE(codec::Vectors().size(), 40u);
    for (const codec::Vector& v : codec::Vectors())
    {
        SCOPED_TRACE(v.name);
        Bytes in = FromHex(v.hex);
        Bytes out;
        bool initialised = false;
        OpcUa_UInt32 consumed = 0;
        ASSERT_EQ(OpcUa_Good, Run(v.kind, in, true, &out, &initialised, &consumed));
        EXPECT_EQ(in.size(), consumed);
        // The written bytes must match the fixture's hex text exactly.
        EXPECT_EQ(v.hex, ToHex(out));
    }
}

TEST_P(Vectors, EveryPrefixIsTheEndOfTheStreamAndLeavesTheOutputInitialised)
{
    for (const codec::Vector& v : codec::Vectors())
    {
        SCOPED_TRACE(v.name);
        Bytes in = FromHex(v.hex);
        // Every strict prefix, the empty one included, must end in BadEndOfStream and leave the
        // output as Initialize leaves it.
        for (size_t n = 0; n < in.size(); ++n)
        {
            Bytes prefix(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
            Bytes out;
            bool initialised = false;
            OpcUa_StatusCode st = Run(v.kind, prefix, false, &out, &initialised);
            ASSERT_EQ(OpcUa_BadEndOfStream, st) << "prefix of " << n << " bytes";
            ASSERT_TRUE(initialised) << "prefix of " << n << " bytes";
        }
    }
}

TEST_P(Vectors, AllocationFailureAtEveryIndexFailsCleanly)
{
    for (const codec::Vector& v : codec::Vectors())
    {
        SCOPED_TRACE(v.name);
        Bytes in = FromHex(v.hex);
        // The allocations of a clean decode.
        OpcUa_UInt64 allocations = 0;
        {
            bool initialised = false;
            OpcUa_StatusCode encodeStatus = OpcUa_Good;
            ASSERT_EQ(OpcUa_Good, codec::Decode(ctx.Get(), in, [&](OpcUa_Decoder* d) {
                // Counts only the allocations made inside DecodeKind, not those made when the
                // decoder is opened.
                OpcUa_UInt64 before = OpcUa_P_Memory_GetAllocationCount();
                OpcUa_StatusCode r = codec::DecodeKind(v.kind, d, nullptr, &encodeStatus, &initialised);
                allocations = OpcUa_P_Memory_GetAllocationCount() - before;
                return r;
            }));
        }
        bool done = false;
        OpcUa_UInt32 n = 1;
        // Steps the failing index up from 1; the bound of 100000 ends a decode that keeps failing.
        for (; !done && n < 100000; ++n)
        {
            bool initialised = false;
            OpcUa_StatusCode encodeStatus = OpcUa_Good;
            OpcUa_StatusCode st = codec::Decode(ctx.Get(), in, [&](OpcUa_Decoder* d) {
                // Armed just before DecodeKind and disarmed right after, so only the decode's own
                // allocations can fail.
                OpcUa_P_Memory_SetFailingAllocation(n);
                OpcUa_StatusCode r = codec::DecodeKind(v.kind, d, nullptr, &encodeStatus, &initialised);
                OpcUa_P_Memory_SetFailingAllocation(0);
                return r;
            });
            if (OpcUa_IsBad(st))
            {
                ASSERT_EQ(OpcUa_BadOutOfMemory, st) << "failing allocation " << n;
                ASSERT_TRUE(initialised) << "failing allocation " << n;
            }
            else
            {
                done = true; // fewer than n allocations: every one has failed once
            }
        }
        EXPECT_TRUE(done);
        // With A allocations, indexes 1..A fail and A + 1 succeeds. The loop's ++n then runs once
        // more before done is seen, so n ends at A + 2. For A = 3 the decode fails at 1, 2 and 3,
        // succeeds at 4, and leaves n at 5.
        EXPECT_EQ(allocations + 2, n) << "every allocation failed once";
    }
}

// A count or length overwritten with 65,283 anywhere in a message: a plain
// stream that tells what it holds refuses it as a memory stream does, with
// the same status and before allocating for it (the same allocations).
TEST(VectorsOverwritten, TellingStreamsRefuseLikeMemoryStreams)
{
    codec::Context ctx;
    size_t refused = 0;
    for (const codec::Vector& v : codec::Vectors())
    {
        SCOPED_TRACE(v.name);
        const Bytes in = FromHex(v.hex);
        // Every offset with four bytes left gets the same Int32, copied in host byte order.
        for (size_t at = 0; at + 4 <= in.size(); ++at)
        {
            Bytes flipped = in;
            const OpcUa_Int32 big = 65283;
            std::memcpy(flipped.data() + at, &big, 4);
            OpcUa_StatusCode statuses[2] = {};
            OpcUa_UInt64 allocations[2] = {};
            const codec::StreamKind kinds[2] = {codec::StreamKind::Memory, codec::StreamKind::Telling};
            for (int k = 0; k < 2; ++k)
            {
                // This test has no parameter, so each run sets its own stream kind.
                codec::StreamKindScope through(kinds[k]);
                bool initialised = false;
                OpcUa_StatusCode encodeStatus = OpcUa_Good;
                statuses[k] = codec::Decode(ctx.Get(), flipped, [&](OpcUa_Decoder* d) {
                    OpcUa_UInt64 before = OpcUa_P_Memory_GetAllocationCount();
                    OpcUa_StatusCode r = codec::DecodeKind(v.kind, d, nullptr, &encodeStatus, &initialised);
                    allocations[k] = OpcUa_P_Memory_GetAllocationCount() - before;
                    return r;
                });
            }
            ASSERT_EQ(statuses[0], statuses[1]) << "Int32 65283 written at " << at;
            ASSERT_EQ(allocations[0], allocations[1]) << "Int32 65283 written at " << at;
            // Counts offsets refused as end of stream; more than 100 across all fixtures shows the
            // overwrite often lands on a count or length.
            refused += statuses[0] == OpcUa_BadEndOfStream;
        }
    }
    EXPECT_GT(refused, 100u);
}

TEST_P(Vectors, GetEndpointsResponseFieldByField)
{
    for (const codec::Vector& v : codec::Vectors())
    {
        // Only the fixture named GetEndpointsResponse is checked. The first match returns, so FAIL
        // is reached only when no fixture has that name.
        if (std::string(v.name) != "GetEndpointsResponse") continue;
        OpcUa_EncodeableType* type = nullptr;
        void* message = nullptr;
        ASSERT_EQ(OpcUa_Good, codec::Decode(ctx.Get(), FromHex(v.hex), [&](OpcUa_Decoder* d) {
            return d->ReadMessage(d, &type, &message);
        }));
        // The decoded type is identified by its binary encoding id.
        ASSERT_EQ(OpcUa_GetEndpointsResponse_EncodeableType.BinaryEncodingTypeId, type->BinaryEncodingTypeId);
        auto* r = static_cast<OpcUa_GetEndpointsResponse*>(message);
        EXPECT_EQ(42u, r->ResponseHeader.RequestHandle);
        EXPECT_EQ(0x01DA3D2858B034E0ll, r->ResponseHeader.Timestamp);
        ASSERT_EQ(2, r->NoOfEndpoints);
        const OpcUa_EndpointDescription& e = r->Endpoints[1];
        EXPECT_STREQ("opc.tcp://server.example.com:4840/UA/Server", OpcUa_String_GetRawString(&e.EndpointUrl));
        EXPECT_EQ(1200, e.ServerCertificate.Length);
        EXPECT_EQ(2, e.SecurityMode);
        EXPECT_EQ(1, e.SecurityLevel);
        ASSERT_EQ(3, e.NoOfUserIdentityTokens);
        EXPECT_STREQ("username", OpcUa_String_GetRawString(&e.UserIdentityTokens[1].PolicyId));
        EXPECT_EQ(2, e.Server.NoOfDiscoveryUrls);
        EXPECT_STREQ("Example Server 0", OpcUa_String_GetRawString(&e.Server.ApplicationName.Text));
        OpcUa_EncodeableObject_Delete(type, &message);
        return;
    }
    FAIL() << "no GetEndpointsResponse fixture";
}

INSTANTIATE_TEST_SUITE_P(Streams, Vectors,
                         ::testing::Values(codec::StreamKind::Memory, codec::StreamKind::Plain,
                                           codec::StreamKind::Telling),
                         [](const ::testing::TestParamInfo<codec::StreamKind>& i) {
                             return codec::StreamKindName(i.param);
                         });

} // namespace
