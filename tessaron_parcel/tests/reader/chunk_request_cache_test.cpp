#include "tessaron_parcel/reader/chunk_request_cache.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tessaron_parcel/utils.hpp"

namespace tessaron_parcel::reader::chunk_request_cache {
namespace {

using tessaron_curl_client::downloader::ByteBuffer;
using tessaron_curl_client::downloader::TransferError;

constexpr types::ChunkHash kA = 0xA, kB = 0xB, kC = 0xC;

DownloadRequest<Payload> request_for(types::ChunkHash hash) {
  return {"http://cdn/" + std::to_string(static_cast<std::uint64_t>(hash)), types::ChunkInfo{hash, 0, 10, 5, 0}.with_identifier(1)};
}

DownloadResult<Payload> response_for(types::ChunkHash hash, std::size_t body_size, std::uint32_t status = 200,
                                     std::uint8_t fill = 0x5A) {
  ByteBuffer body(body_size);
  std::fill(body.data(), body.data() + body.size(), fill);
  return {request_for(hash), DownloadResponse{status, std::move(body), std::string("ray"), false}, std::nullopt};
}

TEST(CacheableHashesTest, CountsRepeatsMinusOneOverEveryParcel) {
  const auto f = relative_path::make_shared_path("f");
  const auto g = relative_path::make_shared_path("g");
  std::vector<types::ChunkParcel> parcels;
  types::ChunkParcel p1(f, {kA, 0, 10, 10, 0});
  p1.push({kB, 10, 10, 10, 0}, 100);
  p1.push({kA, 20, 10, 10, 0}, 100);
  parcels.push_back(p1);
  parcels.emplace_back(g, types::ChunkInfo{kA, 0, 10, 10, 0});
  parcels.emplace_back(g, types::ChunkInfo{kC, 50, 10, 10, 0});
  parcels.emplace_back(f, types::ChunkInfo{kC, 90, 10, 10, 0});
  const utils::CacheableHashes hashes = utils::compute_cacheable_hashes(parcels);
  EXPECT_EQ(hashes.size(), 2u);
  EXPECT_EQ(hashes.at(kA), 2u);
  EXPECT_EQ(hashes.at(kC), 1u);
  EXPECT_EQ(hashes.count(kB), 0u);
}

TEST(ChunkRequestCacheTest, AChunkWantedThreeTimesIsStoredOnceAndServedTwice) {
  auto cache = ChunkRequestCache::new_with_size_limit({{kA, 2}}, 1000);
  EXPECT_EQ(cache.check_cache(request_for(kA)), std::nullopt);  // first occurrence: downloaded
  cache.cache_result(response_for(kA, 100));
  ASSERT_NE(cache.entry(kA), nullptr);
  EXPECT_EQ(cache.entry(kA)->remaining_uses, 2u);
  EXPECT_EQ(cache.current_size(), 100u);
  EXPECT_TRUE(cache.cacheable_hashes().empty());

  const std::uint8_t* stored = cache.entry(kA)->response.data.data();
  auto second = cache.check_cache(request_for(kA));
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->data.data(), stored);  // a copy
  EXPECT_EQ(second->data.size(), 100u);
  EXPECT_EQ(second->cf_ray, "ray");
  EXPECT_EQ(cache.entry(kA)->remaining_uses, 1u);

  auto third = cache.check_cache(request_for(kA));
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->data.data(), stored);  // the stored bytes themselves
  EXPECT_EQ(cache.entry(kA), nullptr);
  EXPECT_EQ(cache.current_size(), 0u);
  EXPECT_EQ(cache.check_cache(request_for(kA)), std::nullopt);
}

TEST(ChunkRequestCacheTest, OnlyPlannedRepeatsOfSuccessfulDownloadsAreStored) {
  auto cache = ChunkRequestCache::new_with_size_limit({{kA, 1}}, std::nullopt);
  cache.cache_result(response_for(kB, 10));  // wanted once
  cache.cache_result(response_for(kA, 10, 404));
  cache.cache_result({request_for(kA), TransferError{28, "Timeout was reached", std::nullopt}, std::nullopt});
  EXPECT_EQ(cache.entry_count(), 0u);
  EXPECT_EQ(cache.cacheable_hashes().at(kA), 1u);  // nothing changed
  cache.cache_result(response_for(kA, 10));
  EXPECT_EQ(cache.entry(kA)->remaining_uses, 1u);
  cache.cache_result(response_for(kA, 10));  // a second download of a stored hash: not stored again
  EXPECT_EQ(cache.current_size(), 10u);
}

TEST(ChunkRequestCacheTest, AFullCacheCountsTheDownloadAndStoresALaterOne) {
  auto cache = ChunkRequestCache::new_with_size_limit({{kA, 1}, {kB, 3}}, 150);
  cache.cache_result(response_for(kA, 100));
  EXPECT_EQ(cache.current_size(), 100u);
  cache.cache_result(response_for(kB, 51));  // 151 > 150: not stored, one occurrence served
  EXPECT_EQ(cache.entry(kB), nullptr);
  EXPECT_EQ(cache.cacheable_hashes().at(kB), 2u);
  cache.cache_result(response_for(kB, 50));  // exactly the limit: stored
  EXPECT_EQ(cache.entry(kB)->remaining_uses, 2u);
  EXPECT_EQ(cache.current_size(), 150u);

  // Releasing A (its last use) makes room again.
  EXPECT_TRUE(cache.check_cache(request_for(kA)).has_value());
  EXPECT_EQ(cache.current_size(), 50u);
}

TEST(ChunkRequestCacheTest, ACountUsedUpByFullCacheDownloadsIsForgotten) {
  auto cache = ChunkRequestCache::new_with_size_limit({{kA, 2}}, 10);
  cache.cache_result(response_for(kA, 11));
  cache.cache_result(response_for(kA, 11));
  EXPECT_TRUE(cache.cacheable_hashes().empty());
  cache.cache_result(response_for(kA, 5));  // no occurrence left to serve
  EXPECT_EQ(cache.entry_count(), 0u);
}

TEST(ChunkRequestCacheTest, ARefusedBodyIsEvictedBeforeTheNextRequestAndAGoodOneTakesItsPlace) {
  auto evictions = std::make_shared<CacheEvictions>();
  auto cache = ChunkRequestCache::new_with_size_limit({{kA, 3}}, 1000, evictions);
  cache.cache_result(response_for(kA, 100, 200, 0xBA));  // a bad body, stored for three more uses
  auto served = cache.check_cache(request_for(kA));      // one of them already handed out
  ASSERT_TRUE(served.has_value());

  // The reader refuses it and posts it; the retry then misses the cache.
  evictions->post(kA, std::move(served->data));
  EXPECT_EQ(cache.check_cache(request_for(kA)), std::nullopt);
  EXPECT_EQ(cache.entry_count(), 0u);
  EXPECT_EQ(cache.current_size(), 0u);
  EXPECT_EQ(cache.cacheable_hashes().at(kA), 2u);  // the uses it still had come back

  // The retry's good download is stored for them.
  cache.cache_result(response_for(kA, 100, 200, 0x60));
  ASSERT_NE(cache.entry(kA), nullptr);
  EXPECT_EQ(cache.entry(kA)->remaining_uses, 2u);

  // A late eviction of the old bytes leaves the good body alone.
  evictions->post(kA, response_for(kA, 100, 200, 0xBA).response().data.clone());
  auto good = cache.check_cache(request_for(kA));
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->data.data()[0], 0x60);
  EXPECT_EQ(cache.entry(kA)->remaining_uses, 1u);
}

// A cache that goes hands what it still stores to its leftovers box (never a
// body the reader refused), and tells the worker which requests a running
// download would answer: those whose hash has uses left to store.
TEST(ChunkRequestCacheTest, WhatItStillHoldsGoesToTheLeftoversWhenItGoes) {
  auto evictions = std::make_shared<CacheEvictions>();
  auto leftovers = std::make_shared<CacheEvictions>();
  {
    auto cache = ChunkRequestCache::new_with_size_limit({{kA, 1}, {kB, 2}}, std::nullopt, evictions, leftovers);
    EXPECT_TRUE(cache.keeps_answer_for(request_for(kA)));
    EXPECT_FALSE(cache.keeps_answer_for(request_for(kC)));
    cache.cache_result(response_for(kA, 10, 200, 0x0A));
    cache.cache_result(response_for(kB, 10, 200, 0x0B));
    EXPECT_FALSE(cache.keeps_answer_for(request_for(kA)));  // stored: the cache answers it at once
    ByteBuffer refused(10);
    std::fill(refused.data(), refused.data() + refused.size(), 0x0B);
    evictions->post(kB, std::move(refused));
    EXPECT_TRUE(leftovers->take().empty());
  }
  const auto handed = leftovers->take();
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0].first, kA);
  EXPECT_EQ(handed[0].second.size(), 10u);
  EXPECT_EQ(handed[0].second.data()[0], 0x0A);
}

}  // namespace
}  // namespace tessaron_parcel::reader::chunk_request_cache
