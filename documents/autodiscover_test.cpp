/*
 * Drives the Autodiscover handler through whole requests and compares both the reply and the exact
 * log records, then checks the record's decoding and printing and the template's rendering on
 * their own. In the handler tests, serve() runs one request to its end, after which the reply is
 * in the writer and the records wait in the log socket. logged() takes them out, so it is called
 * once after each request whose records matter. The expected records are built from the request
 * served last, so they must be compared before the next serve().
 */
#include "documents/autodiscover.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "documents/config.hpp"
#include "documents/render.hpp"
#include "documents/testing/endpoint_fixture.hpp"
#include "platform/base/testing/run_to_end.hpp"
#include "platform/testing/test_request.hpp"
#include "requestlog/logger.hpp"
#include "requestlog/outcome.hpp"

namespace tolvane {
namespace {

// Goes into the root's xmlns and must come back as the namespace in the traced record. The schema
// below it travels as element text instead.
constexpr std::string_view kOutlookNamespace =
    "http://schemas.microsoft.com/exchange/autodiscover/outlook/requestschema/2006";
constexpr std::string_view kResponseSchema =
    "http://schemas.microsoft.com/exchange/autodiscover/outlook/responseschema/2006a";

// Runs the handler against a request whose body reader hands out `body` (or fails with
// `readError`), with a loopback DNS stub, the repository's templates and a datagram socket
// standing in for the system log.
class AutoDiscoverHandlerTest : public ::testing::Test {
 protected:
  void serve(std::string_view method, std::string body, std::string readError = {}) {
    // A test may serve several requests, so each starts with an empty reply and a request of its
    // own.
    writer_ = {};
    request_.emplace(fixtures::RequestFields{
        .Method = std::string(method),
        .Target = "/autodiscover/autodiscover.xml",
        .Host = "autodiscover.example.org",
        .Peer = "192.0.2.7:50123",
        .ReadBody = [this, body = std::move(body), readError = std::move(readError)](
                        std::size_t limit) -> boost::asio::awaitable<http::BodyRead> {
          // Counts the reads that really start, as the body of an awaitable runs only once it is
          // awaited. The captures stay in the lambda object, not in the coroutine's frame, so that
          // object must outlive the read.
          ++bodyReads_;
          limitAsked_ = limit;
          co_return http::BodyRead{readError.empty() ? body : std::string(), readError};
        }});
    // As the route table serves it: the outcome reported after the handler's trace lines.
    fixtures::runToEnd(
        env_.Io, withOutcome<Environment, autoDiscoverHandler>(&env_.Env, writer_, *request_));
  }

  // The records logged so far, each as its priority followed by the line text.
  std::vector<std::string> logged() {
    std::vector<std::string> records;
    for (const std::string& record : env_.Log.receiveAll()) {
      // Keeps the three characters of the priority and what follows "]: ", which drops the varying
      // time stamp and process id: "<3>... name[42]: text" becomes "<3>text". This relies on
      // priorities of one digit, such as <3> for err and <6> for info.
      records.push_back(record.substr(0, 3) + record.substr(record.find("]: ") + 3));
    }
    return records;
  }

  // The record expected for one log call of this request, at err unless `priority` says.
  std::string line(int code, std::string_view message, std::string_view priority = "<3>") {
    // The line feed is added only where the message does not bring one, so a traced body that ends
    // in a line break gets no second one.
    std::string text = std::string(priority) + logLine(code, message, *request_);
    if (!text.ends_with('\n')) text.push_back('\n');
    return text;
  }

  // The error reply: status, plain text, nosniff, body.
  void expectErrorReply(int status, std::string_view body) {
    // The ASSERT lines guard the dereferences after them. When one fails it leaves only this
    // helper, and the calling test goes on.
    EXPECT_EQ(writer_.status(), status);
    const std::string* type = http::findHeader(writer_.headers(), "Content-Type");
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(*type, "text/plain; charset=utf-8");
    const std::string* options = http::findHeader(writer_.headers(), "X-Content-Type-Options");
    ASSERT_NE(options, nullptr);
    EXPECT_EQ(*options, "nosniff");
    EXPECT_EQ(writer_.body(), body);
  }

  fixtures::EndpointFixture env_{std::string(TOLVANE_SOURCE_DIR) + "/templates/"};
  std::optional<fixtures::TestRequest> request_;  // the last one served
  http::ReplyWriter writer_;
  // Neither this nor the limit is reset by serve(), so the count covers all requests of one test.
  int bodyReads_ = 0;
  std::size_t limitAsked_ = 0;
};

// An Outlook request document for `address`.
std::string outlookRequest(std::string_view address) {
  // The address is inserted as it stands, so a caller must write XML entities itself. The address
  // comes before the schema here, while the printed record has them the other way round.
  std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<Autodiscover xmlns=\"";
  body += kOutlookNamespace;
  body += "\">\r\n  <Request>\r\n    <EMailAddress>";
  body += address;
  body += "</EMailAddress>\r\n    <AcceptableResponseSchema>";
  body += kResponseSchema;
  body += "</AcceptableResponseSchema>\r\n  </Request>\r\n</Autodiscover>\r\n";
  return body;
}

TEST_F(AutoDiscoverHandlerTest, ServesTheResponseForAnAcceptedAddress) {
  // The entity shows each stage: the body trace keeps "&amp;", the record trace has the decoded
  // "&", and the reply must escape it again, since decoding the reply gives "&" back.
  const std::string body = outlookRequest("jane&amp;co@provider.test");
  serve("POST", body);
  EXPECT_EQ(writer_.status(), 200);
  EXPECT_EQ(writer_.headers().size(), 0u);  // the type is left to sniffing
  const std::vector<xml::Path> paths = {{"Response", "User", "DisplayName"},
                                        {"Response", "Account", "Protocol", "LoginName"}};
  xml::Decoded document = xml::decode(writer_.body(), "Autodiscover", paths);
  EXPECT_EQ(document.Error, "") << writer_.body();
  EXPECT_EQ(document.Texts,
            (std::vector<std::string>{"jane&co@provider.test", "jane&co@provider.test"}));
  // The order matters: raw body, decoded record, then the outcome. Only the outcome of a served
  // request is at <6>; the traces are at <3>.
  EXPECT_EQ(logged(), (std::vector<std::string>{
                          line(100, body),
                          line(100, "{{" + std::string(kOutlookNamespace) + " Autodiscover} " +
                                        std::string(kResponseSchema) + " jane&co@provider.test}\n"),
                          line(200, ":-) " + env_.Env.TemplateDir, "<6>")}));
}

TEST_F(AutoDiscoverHandlerTest, RefusedAddressKeepsBothTraces) {
  const std::string body = outlookRequest("jane@elsewhere.test");
  serve("POST", body);
  expectErrorReply(404, "404 page not found\n");
  EXPECT_EQ(logged(), (std::vector<std::string>{
                          line(100, body),
                          line(100, "{{" + std::string(kOutlookNamespace) + " Autodiscover} " +
                                        std::string(kResponseSchema) + " jane@elsewhere.test}\n"),
                          line(404, "Not a Quenmark MX")}));

  // White space around the address is kept, so the mail-domain check refuses it.
  serve("POST", outlookRequest(" jane@provider.test "));
  expectErrorReply(404, "404 page not found\n");
  // The earlier logged() emptied the socket, so these three records belong to the second request
  // alone. The size is asserted first because the lines below index into them.
  auto records = logged();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_TRUE(records[1].ends_with(" jane@provider.test }\n")) << records[1];
  EXPECT_TRUE(records[2].starts_with("<3>")) << records[2];
}

TEST_F(AutoDiscoverHandlerTest, RefusesEveryMethodButPost) {
  // Lower-case "post" is refused too, as the method is compared with case. The body carries an
  // address, so the method is the only ground for refusal.
  for (std::string_view method : {"GET", "HEAD", "post", "PUT"}) {
    SCOPED_TRACE(method);
    serve(method,
          "<Autodiscover><Request><EMailAddress>u@x</EMailAddress></Request></Autodiscover>");
    expectErrorReply(404, "404 page not found\n");
    EXPECT_EQ(logged(), std::vector<std::string>{line(404, "GET instead of POST!")});
  }
  // The method is tested before the body is read, so none of the four requests touched its reader.
  EXPECT_EQ(bodyReads_, 0);
}

TEST_F(AutoDiscoverHandlerTest, ReadErrorIsAnswered503WithoutTraces) {
  serve("POST", "", "http: request body too large");
  // The handler passes its own limit of 65536 bytes to the reader, and the reader's error text
  // comes back unchanged in the reply.
  EXPECT_EQ(limitAsked_, 64u * 1024u);
  expectErrorReply(503, "http: request body too large\n\n");
  EXPECT_EQ(logged(), std::vector<std::string>{line(503, "http: request body too large\n")});
}

TEST_F(AutoDiscoverHandlerTest, DecodeErrorIsAnswered503AfterTheBodyTrace) {
  const struct {
    std::string_view Body;
    std::string_view Error;
  } cases[] = {
      {"", "EOF"},
      {"<autodiscover/>", "expected element type <Autodiscover> but have <autodiscover>"},
      {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n<Autodiscover/>",
       "xml: encoding \"ISO-8859-1\" declared but no converter for it is available"},
      {"<Autodiscover>\n<Request>\n", "XML syntax error on line 3: unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Body);
    serve("POST", std::string(c.Body));
    expectErrorReply(503, std::string(c.Error) + "\n\n");
    EXPECT_EQ(logged(), (std::vector<std::string>{line(100, c.Body),
                                                  line(503, std::string(c.Error) + "\n")}));
  }
}

TEST_F(AutoDiscoverHandlerTest, NoAddressIsRefusedAfterBothTraces) {
  const std::string outlookWithoutAddress =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<Autodiscover xmlns=\"" +
      std::string(kOutlookNamespace) + "\">\r\n<Request>\r\n<AcceptableResponseSchema>" +
      std::string(kResponseSchema) + "</AcceptableResponseSchema>\r\n</Request>\r\n</Autodiscover>";
  // Four ways to end up without an address: the element is absent, empty, directly under the root
  // instead of in Request, or repeated with an empty last one that replaces the first. In the
  // third case the undeclared prefix "a" itself stands as the namespace. "{{ Autodiscover}  }" has
  // two spaces before the brace because the separators are printed even around empty fields.
  const struct {
    std::string Body;
    std::string Record;
  } cases[] = {
      {outlookWithoutAddress, "{{" + std::string(kOutlookNamespace) + " Autodiscover} " +
                                  std::string(kResponseSchema) + " }"},
      {"<Autodiscover><Request><EMailAddress></EMailAddress></Request></Autodiscover>",
       "{{ Autodiscover}  }"},
      {"<a:Autodiscover><EMailAddress>u@x</EMailAddress></a:Autodiscover>", "{{a Autodiscover}  }"},
      {"<Autodiscover><Request><EMailAddress>u@x</EMailAddress><EMailAddress/></Request>"
       "</Autodiscover>",
       "{{ Autodiscover}  }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Body);
    serve("POST", c.Body);
    expectErrorReply(404, "404 page not found\n");
    EXPECT_EQ(logged(), (std::vector<std::string>{line(100, c.Body), line(100, c.Record + "\n"),
                                                  line(404, "No email address in POST")}));
  }
}

TEST(AutoDiscoverRecord, PrintsFieldsInOrderWithoutNames) {
  AutoDiscoverDecoded got = decodeAutoDiscover(
      "<x:Autodiscover xmlns:x=\"urn:req\"><x:Request><x:EMailAddress> u@example.org "
      "</x:EMailAddress><x:AcceptableResponseSchema>urn:resp</x:AcceptableResponseSchema>"
      "</x:Request></x:Autodiscover>");
  ASSERT_EQ(got.Error, "");
  EXPECT_EQ(got.Record.EMail, " u@example.org ");
  EXPECT_EQ(printAutoDiscover(got.Record), "{{urn:req Autodiscover} urn:resp  u@example.org }");
}

TEST(AutoDiscoverTemplate, RendersAWellFormedResponseForAnyAddress) {
  // Rendering needs only the template directory. configFor gets the address directly, without the
  // domain check, so the resolver can stay empty.
  const Environment env{.TemplateDir = std::string(TOLVANE_SOURCE_DIR) + "/templates/",
                        .LogSockets = {},
                        .Resolver = {}};
  // The second address holds all five characters that XML reserves. It must come back unchanged
  // from the decoder, which it would not if the template let one through unescaped.
  for (std::string_view address : {"jane@example.org", "a&b<c>\"'@example.org"}) {
    SCOPED_TRACE(address);
    http::ReplyWriter w;
    const Config config = configFor(address);
    Rendering rendering = renderTemplate(env, w, "autodiscover.xml.template", config);
    // A valid Rest would mean that the rendering still has to be awaited. Only without it is Done
    // the final outcome, and nothing here runs a coroutine.
    ASSERT_FALSE(rendering.Rest.valid());
    EXPECT_EQ(rendering.Done.Code, 200);
    EXPECT_EQ(w.status(), 200);
    // The XML declaration must be the very first bytes of the document, so even a blank line ahead
    // of it in the template would fail here.
    ASSERT_TRUE(w.body().starts_with("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Autodiscover"));
    const std::vector<xml::Path> paths = {{"Response", "User", "DisplayName"},
                                          {"Response", "Account", "Action"},
                                          {"Response", "Account", "Protocol", "Type"},
                                          {"Response", "Account", "Protocol", "Server"},
                                          {"Response", "Account", "Protocol", "LoginName"}};
    xml::Decoded got = xml::decode(w.body(), "Autodiscover", paths);
    ASSERT_EQ(got.Error, "") << w.body();
    EXPECT_EQ(got.Root.Space,
              "http://schemas.microsoft.com/exchange/autodiscover/responseschema/2006");
    // The last Protocol block is the outgoing server's.
    EXPECT_EQ(got.Texts, (std::vector<std::string>{std::string(address), "settings", "SMTP",
                                                   "smtp.example.net", std::string(address)}));
  }
}

}  // namespace
}  // namespace tolvane
