#include "programs/bridge/engines/EtcdEngine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "programs/bridge/engines/EtcdJson.h"
#include "tavix/osa/Exception.h"
#include "tests/programs/bridge/engines/EngineKinds.h"
#include "tests/programs/bridge/engines/LinkedEngine.h"
#include "tests/support/BackgroundCall.h"
#include "tests/support/ListeningSocket.h"

#ifdef TAVIX_HAS_ETCD
namespace tavix::test {

using bridge::Connected;
using bridge::EngineEvent;
using bridge::EtcdEngine;
using bridge::EtcdSettings;
using bridge::EventQueue;
using bridge::Lost;
using bridge::PutDone;
using bridge::Reread;
using bridge::Synced;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using testing::Pair;

namespace {

using namespace std::chrono_literals;

auto MakeMaker(const EtcdSettings& settings) {
  return [settings](EventQueue& events) { return std::make_unique<EtcdEngine>(settings, events); };
}

// Asks often whether the watch is alive.
EtcdSettings Probe(EtcdSettings settings) {
  settings.probeInterval = 1s;
  return settings;
}

// The same, and gives up soon who does not answer. It may do so without a reason.
EtcdSettings Hurry(EtcdSettings settings) {
  settings.patience = 2s;
  return Probe(settings);
}

// For as long as the members elect somebody, or the engine hurries.
Connected ConnectAtLast(LinkedEngine& engine) {
  while (true) {
    engine.Get().Connect({});
    const EngineEvent event = engine.AwaitAny();
    if (const auto* connected = std::get_if<Connected>(&event)) return *connected;
  }
}

std::string AwaitLost(LinkedEngine& engine) {
  EngineEvent event = engine.AwaitAny();
  while (!std::holds_alternative<Lost>(event)) event = engine.AwaitAny();
  return std::get<Lost>(event).reason;
}

// One member, behind a proxy.
class EtcdEngineTest : public testing::Test {
 protected:
  // Compacts everything that happened so far.
  void Compact(bridge::Version version) {
    _host.GetCluster().Post("/v3/kv/compaction",
                            "{\"revision\":\"" + std::to_string(version) + "\",\"physical\":true}");
  }

  EtcdHost _host;
  LinkedEngine _engine{MakeMaker(Probe(MakeEtcdSettings({_host.GetProxy().GetPort()})))};
  LinkedEngine _other{[this](EventQueue& events) { return _host.MakeOther(events); }};
};

class EtcdClusterTest : public testing::Test {
 protected:
  std::vector<unsigned short> GetPorts() const {
    return {_cluster.GetPort(0), _cluster.GetPort(1), _cluster.GetPort(2)};
  }

  TemporaryDirectory _folder;
  EtcdCluster _cluster{_folder, 3};
  LinkedEngine _engine{MakeMaker(Probe(MakeEtcdSettings(GetPorts())))};
};

class HostileEtcd : public testing::Test {
 protected:
  // Answers the first request with those bytes. The reason why there is no link.
  std::string FailBy(const std::string& bytes) {
    BackgroundCall member([&] {
      const osa::Descriptor peer = _listener.Accept();
      ReceiveOnce(peer);
      Send(peer, bytes);
    });
    const std::string reason = _engine.FailToConnect().reason;
    member.Join();
    return reason;
  }

  static std::string MakeAnswer(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  ListeningSocket _listener;
  LinkedEngine _engine{MakeMaker(MakeEtcdSettings({_listener.GetPort()}))};
};

}  // namespace

TEST_F(EtcdEngineTest, ReadsEverythingWhenItsVersionIsCompacted) {
  _other.Connect();
  _other.Put("fleet/a/1", "one");
  _other.Put("fleet/a/2", "two");
  const Connected first = _engine.Connect();
  const Synced synced = _engine.Follow({"fleet/"});
  _engine.Get().Close();
  _other.Put("fleet/a/1", std::nullopt);
  Compact(_other.Put("fleet/a/3", "three").version);

  _engine.ForgetStore();
  _engine.Connect({first.source, {}});
  _engine.Get().Follow({"fleet/"}, synced.version);
  EXPECT_TRUE(std::holds_alternative<Reread>(_engine.AwaitAny()));
  EXPECT_TRUE(_engine.Await<Synced>().isComplete);
  EXPECT_THAT(_engine.GetStore(), ElementsAre(Pair("fleet/a/2", "two"), Pair("fleet/a/3", "three")));
  _other.Put("fleet/a/4", "four");
  _engine.AwaitValue("fleet/a/4", "four");
}

TEST_F(EtcdEngineTest, HasCaughtUpWhenItReportsThat) {
  _other.Connect();
  _other.Put("fleet/a/1", "one");
  const Connected first = _engine.Connect();
  const Synced synced = _engine.Follow({"fleet/"});
  _engine.Get().Close();
  for (int count = 0; count < 50; ++count) _other.Put("fleet/a/" + std::to_string(count), "new");
  _other.Put("elsewhere/1", "one");

  _engine.Connect({first.source, {}});
  EXPECT_FALSE(_engine.Follow({"fleet/"}, synced.version).isComplete);
  EXPECT_EQ(_engine.GetStore().size(), 50u);
  _engine.Get().Close();

  const bridge::Version last = _other.Put("elsewhere/1", "two").version;
  _engine.Connect({first.source, {}});
  EXPECT_FALSE(_engine.Follow({"fleet/"}, last).isComplete);  // though no change of these keys shows it
}

TEST_F(EtcdEngineTest, ReportsTheVersionAtWhichAnItemIsMissing) {
  _engine.Connect();
  const PutDone first = _engine.Put("fleet/a/1", "one");
  const PutDone removed = _engine.Put("fleet/a/1", std::nullopt);
  const PutDone done = _engine.Put("fleet/a/1", "two", {first.version, {}});
  EXPECT_EQ(done.outcome, PutDone::Outcome::kConflict);
  EXPECT_FALSE(done.present.bytes);
  EXPECT_EQ(done.present.version, removed.version);
}

TEST_F(EtcdEngineTest, ReadsEverythingWhenItsVersionIsOfTheFuture) {
  _other.Connect();
  _other.Put("fleet/a/1", "one");
  const Connected first = _engine.Connect();
  _engine.Get().Close();

  EXPECT_TRUE(_engine.Connect({first.source, {}}).isResumed);
  EXPECT_TRUE(_engine.Follow({"fleet/"}, 1000000).isComplete);
  EXPECT_EQ(_engine.GetStore().size(), 1u);
}

TEST_F(EtcdEngineTest, ReadsWhatComesByteByByte) {
  _other.Connect();
  for (int count = 0; count < 5; ++count) _other.Put("fleet/a/" + std::to_string(count), "one");
  _host.GetProxy().SetMode(TcpProxy::Mode::kDribble);

  _engine.Connect();
  _engine.Follow({"fleet/"});
  _other.Put("fleet/a/5", "one");
  _engine.AwaitValue("fleet/a/5", "one");
  EXPECT_EQ(_engine.GetStore().size(), 6u);
}

TEST_F(EtcdEngineTest, LosesALinkWhoseMemberIsSilent) {
  LinkedEngine impatient(MakeMaker(Hurry(MakeEtcdSettings({_host.GetProxy().GetPort()}))));
  ConnectAtLast(impatient);
  impatient.Get().Follow({"fleet/"}, 0);
  _host.Stall();
  EXPECT_NE(AwaitLost(impatient), "");
}

TEST_F(EtcdEngineTest, LosesALinkThatIsHalfClosed) {
  _engine.Connect();
  _engine.Follow({"fleet/"});
  _other.Connect();
  _other.Put("fleet/a/1", "one");
  _engine.AwaitValue("fleet/a/1", "one");  // by the watch
  _host.GetProxy().HalfCloseAll();
  EXPECT_NE(AwaitLost(_engine), "");
}

TEST_F(EtcdEngineTest, StaysLinkedWhileNothingHappens) {
  _engine.Connect();
  _engine.Follow({"fleet/"});
  const std::size_t before = _host.GetProxy().GetByteCount();
  ASSERT_TRUE(Eventually([&] { return _host.GetProxy().GetByteCount() > before + 4000; }));  // some probes
  _other.Connect();
  _other.Put("fleet/a/1", "one");
  _engine.AwaitValue("fleet/a/1", "one");
}

TEST_F(EtcdEngineTest, RefusesAValueThatTheClusterDoesNotTake) {
  _engine.Connect();
  const PutDone done = _engine.Put("fleet/a/1", std::string(1800 * 1024, 'x'));
  EXPECT_EQ(done.outcome, PutDone::Outcome::kRefused);
  EXPECT_THAT(done.reason, HasSubstr("too large"));
  EXPECT_EQ(_engine.Put("fleet/a/1", "one").outcome, PutDone::Outcome::kDone);
}

TEST_F(EtcdEngineTest, TakesOneOfTwoWritersOfOneVersion) {
  _engine.Connect();
  _other.Connect();
  const PutDone first = _engine.Put("fleet/a/1", "one");
  ASSERT_TRUE(_engine.Get().Put("fleet/a/1", "mine", {first.version, {}}));
  ASSERT_TRUE(_other.Get().Put("fleet/a/1", "theirs", {first.version, {}}));

  const bool isMine = _engine.Await<PutDone>().outcome == PutDone::Outcome::kDone;
  const bool isTheirs = _other.Await<PutDone>().outcome == PutDone::Outcome::kDone;
  EXPECT_NE(isMine, isTheirs);
}

TEST_F(EtcdClusterTest, GoesOnWithAnotherMember) {
  _engine.Connect();
  _engine.Follow({"fleet/"});
  _cluster.Kill(0);
  AwaitLost(_engine);

  ConnectAtLast(_engine);
  _engine.Follow({"fleet/"});
  EXPECT_EQ(_engine.Put("fleet/a/1", "one").outcome, PutDone::Outcome::kDone);
  _engine.AwaitValue("fleet/a/1", "one");
}

TEST_F(EtcdClusterTest, HasNoLinkToAMinority) {
  _engine.Connect();
  _cluster.Kill(0);
  _cluster.Kill(1);
  AwaitLost(_engine);
  EXPECT_NE(_engine.FailToConnect().reason, "");
}

TEST_F(EtcdClusterTest, ReportsWhatHappenedWhileAMemberWasGone) {
  const Connected first = _engine.Connect();
  _engine.Put("fleet/a/1", "one");
  _engine.Put("fleet/a/2", "two");
  const Synced synced = _engine.Follow({"fleet/"});
  _cluster.Kill(0);
  AwaitLost(_engine);
  LinkedEngine other(MakeMaker(MakeEtcdSettings({_cluster.GetPort(1)})));
  ConnectAtLast(other);
  other.Put("fleet/a/1", std::nullopt);
  other.Put("fleet/a/3", "three");

  EXPECT_TRUE(_engine.Connect({first.source, {}}).isResumed);
  _engine.Get().Follow({"fleet/"}, synced.version);
  _engine.AwaitValue("fleet/a/3", "three");
  EXPECT_THAT(_engine.GetStore(), ElementsAre(Pair("fleet/a/2", "two"), Pair("fleet/a/3", "three")));
}

TEST_F(HostileEtcd, IsGivenUpWhenItSendsWhatIsNoAnswer) {
  EXPECT_NE(FailBy("no HTTP\r\n\r\n"), "");
  EXPECT_THAT(FailBy(MakeAnswer("<html>")), HasSubstr("none of etcd's answers"));
  EXPECT_THAT(FailBy(MakeAnswer("[[[[[[")), HasSubstr("none of etcd's answers"));
  EXPECT_THAT(FailBy("HTTP/1.1 503 No\r\nContent-Length: 0\r\n\r\n"), HasSubstr("503"));
  EXPECT_NE(FailBy("HTTP/1.1 302 Found\r\nLocation: http://example.com/\r\nContent-Length: 0\r\n\r\n"), "");
}

// A read in which nothing is would have everything removed.
TEST_F(HostileEtcd, IsGivenUpWhenAReadIsAnsweredBySomethingElse) {
  for (const char* body : {"{}", "<html>", R"({"header":{"cluster_id":"8","revision":"5"}})"}) {
    BackgroundCall member([&] {
      for (const std::string& answer :
           {std::string(R"({"header":{"cluster_id":"7","revision":"5"}})"), std::string(body)}) {
        const osa::Descriptor peer = _listener.Accept();
        ReceiveOnce(peer);
        Send(peer, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(answer.size()) +
                       "\r\n\r\n" + answer);
      }
    });
    _engine.Connect();
    _engine.Get().Follow({"fleet/"}, 0);
    const EngineEvent event = _engine.AwaitAny();
    ASSERT_TRUE(std::holds_alternative<Lost>(event)) << NameOf(event);
    EXPECT_THAT(std::get<Lost>(event).reason, HasSubstr("none of etcd's answers"));
    member.Join();
  }
}

TEST_F(HostileEtcd, IsGivenUpWhenItClosesWithoutAnAnswer) {
  EXPECT_THAT(FailBy(""), HasSubstr("127.0.0.1"));
}

TEST_F(HostileEtcd, IsGivenUpWhenItDoesNotAnswer) {
  LinkedEngine impatient(MakeMaker(Hurry(MakeEtcdSettings({_listener.GetPort()}))));
  EXPECT_THAT(impatient.FailToConnect().reason, HasSubstr("timed out"));
}

TEST(EtcdEngine, RefusesSettingsThatCannotBeRight) {
  EventQueue events;
  EXPECT_THROW(EtcdEngine(MakeEtcdSettings({}), events), osa::Exception);
  for (const char* endpoint : {"", "127.0.0.1:2379", "ftp://127.0.0.1", "http://10.0.0.1:2379",
                               "http://example.com:2379", "https://user:secret@example.com", "https://example.com/"}) {
    EtcdSettings settings = MakeEtcdSettings({});
    settings.endpoints = {endpoint};
    EXPECT_THROW(EtcdEngine(settings, events), osa::Exception) << endpoint;
  }
  EtcdSettings settings = MakeEtcdSettings({1});
  settings.prefix = "fleet";
  EXPECT_THROW(EtcdEngine(settings, events), osa::Exception);
}

TEST(EtcdJson, KnowsBase64) {
  using namespace bridge::etcd;
  for (const char* text : {"", "f", "fo", "foo", "foob", "fooba", "foobar"})
    EXPECT_EQ(DecodeBase64(EncodeBase64(text)), text);
  EXPECT_EQ(EncodeBase64("foobar"), "Zm9vYmFy");
  EXPECT_EQ(EncodeBase64("foob"), "Zm9vYg==");
  EXPECT_EQ(EncodeBase64(std::string("\0\xff", 2)), "AP8=");
}

}  // namespace tavix::test
#endif
