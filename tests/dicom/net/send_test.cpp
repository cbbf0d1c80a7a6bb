// Storing files on a DICOM node: the node text, files that cannot be read,
// and a node that cannot be reached.  Transfers to real receivers are
// tested end to end (tests/slicegraft/e2e/test_send.py).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dicom/net/dcmsend.h"
#include "dicom/net/sendstep.h"
#include "tests/common/testkit.h"

namespace {

// A loopback port that nothing listens on (bound once, then released).
unsigned ClosedPort() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  // Value-initialised, so sin_port stays 0 and bind lets the kernel choose a free port;
  // getsockname then writes the chosen number back into the same struct.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  close(s);
  // The kernel reports the port in network byte order, while the node text and the port field of
  // DicomNode take it in host order.
  return ntohs(address.sin_port);
}

// One node object serves every call here, so after each refusal it can be compared with what the
// last accepted text left in it.
TEST(DicomNode, ParsesTheThreePartsAndKeepsTheNodeOnARefusal) {
  dcmlib::DicomNode node;
  std::string reason;
  ASSERT_TRUE(
      dcmlib::ParseDicomNode("PACS@archive-1.example.org:11112", node, reason));
  EXPECT_EQ(node.aeTitle, "PACS");
  EXPECT_EQ(node.host, "archive-1.example.org");
  EXPECT_EQ(node.port, 11112u);
  // The last '@' and ':' split: an AE title may hold either.
  ASSERT_TRUE(dcmlib::ParseDicomNode("A@B:C@127.0.0.1:104", node, reason));
  EXPECT_EQ(node.aeTitle, "A@B:C");
  EXPECT_EQ(dcmlib::NodeText(node), "A@B:C@127.0.0.1:104");
  // 99999 is beyond 65535, the largest TCP port. The refusal must leave all three parts as they
  // were, which NodeText shows in a single comparison.
  EXPECT_FALSE(dcmlib::ParseDicomNode("PACS@host:99999", node, reason));
  EXPECT_EQ(dcmlib::NodeText(node), "A@B:C@127.0.0.1:104");
  // An association carries at most 63 characters of "host:port".
  EXPECT_TRUE(dcmlib::ParseDicomNode("P@" + std::string(57, 'h') + ":11112",
                                     node, reason));
  // The AE title and its '@' do not count: 57 letters, the colon and 5 digits make 63 and pass,
  // while one more letter makes 64 and is refused.
  EXPECT_FALSE(dcmlib::ParseDicomNode("P@" + std::string(58, 'h') + ":11112",
                                      node, reason));
  EXPECT_NE(reason.find("(64 given)"), std::string::npos) << reason;

  // The URL form: dicom:// in any case; other schemes are refused by name.
  for (const char* url :
       {"dicom://PACS@10.0.0.7:104", "DICOM://PACS@10.0.0.7:104"}) {
    ASSERT_TRUE(dcmlib::ParseDicomNode(url, node, reason))
        << url << ": " << reason;
    // NodeText leaves the scheme out, so both spellings give the same text. It is also the value
    // that the refusals below must not disturb.
    EXPECT_EQ(dcmlib::NodeText(node), "PACS@10.0.0.7:104");
  }
  // Besides the other schemes, a slash after the port and a scheme with nothing behind it are
  // refused.
  for (const char* url :
       {"dicoms://PACS@h:2762", "https://pacs.example.org/wado",
        "dicom://PACS@h:104/", "dicom://"}) {
    EXPECT_FALSE(dcmlib::ParseDicomNode(url, node, reason)) << url;
    EXPECT_EQ(dcmlib::NodeText(node), "PACS@10.0.0.7:104");
  }
  EXPECT_FALSE(dcmlib::ParseDicomNode("dicoms://PACS@h:2762", node, reason));
  EXPECT_NE(reason.find("not dicoms://"), std::string::npos) << reason;
}

// Three paths that cannot be sent come before a good one, so a bad file must neither end the run
// nor count as waiting to be sent.
TEST(StoreFiles, UnreadableFilesAreNotSentAndAClosedPortIsTriedThriceQuietly) {
  testkit::Deadline deadline(60);
  testkit::TempDir dir;
  // Nothing ever writes to this FIFO, so an ordinary blocking open for reading would wait forever;
  // StoreFiles has to turn it down without waiting.
  ASSERT_EQ(mkfifo((dir / "fifo.dcm").c_str(), 0600), 0);
  testkit::WriteFile(dir / "text.dcm", "not a DICOM file");
  const std::vector<std::string> paths = {
      dir / "missing.dcm", dir / "fifo.dcm", dir / "text.dcm",
      testkit::PydicomSample("MR_small.dcm")};
  dcmlib::DicomNode node{"ARCHIVE", "127.0.0.1", ClosedPort()};
  dcmlib::SendSettings settings;
  settings.timeoutSeconds = 5;
  // Keeps the two pauses between associations from slowing the test.
  settings.retryPauseSeconds = 0.01;
  int retries = 0;
  settings.retrying = [&](int, size_t left, const std::string&) {
    ++retries;
    // Just MR_small.dcm is left to send at each retry; the three unreadable files are not counted.
    EXPECT_EQ(left, 1u);
  };
  dcmlib::SendResult result;
  std::string reason;
  testkit::CaptureStderr();
  EXPECT_FALSE(dcmlib::StoreFiles(paths, node, settings, result, reason));
  EXPECT_EQ(testkit::GetCapturedStderr(), "");
  EXPECT_EQ(result.stored, 0u);
  // A refused connection is transient: two more associations.
  EXPECT_EQ(result.associations, 3);
  // The callback runs ahead of the second and third associations but not the first, hence one call
  // fewer than there are associations.
  EXPECT_EQ(retries, 2);
  EXPECT_NE(reason.find("Connection refused"), std::string::npos) << reason;
  ASSERT_EQ(result.files.size(), 4u);
  // Results stand in the order of paths, so index k names the same file in both. Association 0
  // marks a file that was never offered to the node.
  for (size_t k = 0; k < 3; ++k) {
    const dcmlib::StoredFile& f = result.files[k];
    EXPECT_FALSE(f.stored);
    EXPECT_EQ(f.association, 0) << f.path << " was never sent";
    EXPECT_NE(f.reason.find(paths[k]), std::string::npos) << f.reason;
  }
  // Associations are numbered from 1, and a file keeps the number of the last one tried for it.
  EXPECT_EQ(result.files[3].association, 3);
  // The UID of MR Image Storage. No connection was made, so it can only come from the file itself.
  EXPECT_EQ(result.files[3].sopClassUID, "1.2.840.10008.5.1.4.1.1.4");
  EXPECT_FALSE(result.files[3].answered);
}

TEST(SendStep, OptionsAreCheckedOnceAndTheStepReportsThroughItsSink) {
  struct Case {
    const char* node;
    const char* aet;
    std::string problem;
  };
  // A null node means that sending was not asked for: the call succeeds and the step stays
  // disabled. A null calling title is accepted too, but an empty one is refused.
  const Case cases[] = {
      {nullptr, nullptr, ""},
      {"PACS@127.0.0.1:104", "LAB 1", ""},
      {"PACS@host:99999", nullptr, "--send PACS@host:99999: "},
      {"PACS@host:104", "", "--calling-aet : "},
  };
  for (const Case& c : cases) {
    dcmlib::SendStep step;
    std::string problem;
    EXPECT_EQ(dcmlib::MakeSendStep(c.node, c.aet, 5, true, step, problem),
              c.problem.empty());
    // Compares just the beginning, the option with its value, and leaves the wording of the
    // explanation after it open.
    EXPECT_EQ(problem.compare(0, c.problem.size(), c.problem), 0) << problem;
    EXPECT_EQ(step.enabled, c.problem.empty() && c.node != nullptr);
  }

  // A node that cannot be reached: the note, a warning for the second
  // association, the error listing the file, the summary; nothing printed.
  testkit::Deadline deadline(60);
  dcmlib::SendStep step;
  std::string problem;
  const std::string node = "ARCHIVE@127.0.0.1:" + std::to_string(ClosedPort());
  ASSERT_TRUE(
      dcmlib::MakeSendStep(node.c_str(), nullptr, 5, false, step, problem));
  std::vector<std::pair<cli::Kind, std::string>> told;
  // The sink keeps each message with its kind in order of arrival, so the checks below can rely on
  // position.
  step.report = [&](cli::Kind kind, const std::string& text) {
    told.emplace_back(kind, text);
  };
  // Descriptors 1 and 2 are captured because a step with a sink must send its text there and
  // nowhere else.
  testkit::Captured out(1), err(2);
  const std::string file = testkit::PydicomSample("MR_small.dcm");
  EXPECT_FALSE(dcmlib::SendSeries(step, "out", false, {file}));
  EXPECT_EQ(out.Take(), "");
  EXPECT_EQ(err.Take(), "");
  ASSERT_GE(told.size(), 3u);
  EXPECT_EQ(told.front().first, cli::Kind::kNote);
  EXPECT_EQ(told.front().second, "Sending DICOM to " + node + "...");
  // Counted from the end, since the number of warnings between the opening note and the error is
  // not fixed here.
  EXPECT_EQ(told[told.size() - 2].first, cli::Kind::kError);
  EXPECT_NE(told[told.size() - 2].second.find("\n  " + file),
            std::string::npos);
  EXPECT_EQ(told.back().first, cli::Kind::kSummary);
  // The summary comes last even when nothing was stored.
  EXPECT_EQ(told.back().second, "Stored 0 of 1 files on " + node);
}

}  // namespace
