// A test run's result with what a report must show: two flows whose cases alternate, passing
// and failing cases, a scenario that did not run, every kind of event, mocks, logs, notes,
// versions and markup in names and bodies.
#pragma once

#include <gtest/gtest.h>

#include "base/process.h"
#include "runner/records.h"

namespace morlisk::report::testing {

// The 64-bit type matters: 61250 * kMs is 61,250,000,000, more than a 32-bit int can hold.
inline constexpr int64_t kMs = 1000000;

// What a program prints; a program that cannot start or fails fails the test.
inline std::string Tool(std::vector<std::string> argv) {
  // argv must hold at least the program: argv[0] and begin() + 1 are both undefined on an empty
  // vector. With exactly one element the argument list is simply empty.
  base::Command cmd;
  cmd.program = argv[0];
  cmd.args.assign(argv.begin() + 1, argv.end());
  auto r = base::Run(base::Context::Background(), cmd);
  // Both checks are non-fatal, so the calling test runs on after a failure. A program that did not
  // run yields an empty string, while one that ran and exited with another code than 0 still
  // yields what it printed.
  if (!r.ok()) {
    ADD_FAILURE() << r.error().Text();
    return "";
  }
  EXPECT_EQ(r->exit_code, 0) << argv[0] << ": " << r->err;
  return r->out;
}

// Fills just what a call between two parties has in common. Callers set Request, Response, Lines,
// Stubbed or Error on the returned event.
inline runner::Event Http(std::string from, std::string to, std::string method, std::string path,
                          int status, std::string verdict) {
  runner::Event e;
  e.Kind = "http";
  e.From = std::move(from);
  e.To = std::move(to);
  e.Method = std::move(method);
  e.Path = std::move(path);
  e.Status = status;
  e.Verdict = std::move(verdict);
  return e;
}

inline runner::Event Message(std::string kind, std::string from, std::string topic,
                             std::string verdict) {
  runner::Event e;
  e.Kind = std::move(kind);
  e.From = std::move(from);
  // Built before topic is moved from on the next statement; in the other order the text between
  // the parentheses could be lost. The topic "payment-events" gives To "(payment-events)" and
  // Topic "payment-events".
  e.To = "(" + topic + ")";
  e.Topic = std::move(topic);
  e.Verdict = std::move(verdict);
  return e;
}

// The defaults describe a step that ran and has nothing to tell. A skipped step is passed with ok
// false as well, so a reader of the result has to look at Skipped to tell it from a failed one.
inline runner::StepResult Step(int line, std::string text, std::string role, bool ok,
                               std::string msg = "", bool skipped = false, std::string seen = "") {
  runner::StepResult s;
  s.Line = line;
  s.Text = std::move(text);
  s.Role = std::move(role);
  s.OK = ok;
  s.Msg = std::move(msg);
  s.Skipped = skipped;
  s.Seen = std::move(seen);
  // The same fixed time and length for each step keep the sample equal from run to run, so tests
  // can compare rendered text exactly.
  s.At = base::Time{1804061107004000000, 3600};
  s.Took = base::Duration(12 * kMs);
  return s;
}

// Builds the whole result by hand, and nothing here derives one part from another: the totals, the
// line numbers in failure texts and the Lines of events must be kept in step with the cases when
// one is changed.
inline runner::Result Sample() {
  runner::Result r;
  runner::Case shown;
  shown.Flow = "shop";
  shown.File = "scenarios/orders.corvinth";
  shown.Name = "an order is shown";
  shown.Line = 3;
  shown.Started = base::Time{1804061107004000000, 3600};
  shown.Duration = base::Duration(1500 * kMs);
  shown.Steps = {Step(4, "When [HTTP] GET /orders/7 inputs [orders]", "when", true, "answered 200",
                      false, "{\"id\":7}"),
                 Step(5, "Then [orders] [HTTP] responds 200", "then", true)};
  auto trigger = Http("morlisk", "orders", "GET", "/orders/7", 200, "trigger");
  trigger.Request = "";
  trigger.Response = "{\"id\":7,\"items\":[1,2.50],\"note\":{}}";
  // These are the line numbers of the two steps above, 4 and 5.
  trigger.Lines = {4, 5};
  auto call = Http("orders", "stock", "GET", "/stock/7", 200, "unverified");
  call.Stubbed = true;
  shown.Events = {trigger, call};
  shown.Notes = {"the reset waited 0.2s until every message was read: billing"};

  runner::Case paid;
  paid.Flow = "pay";
  paid.File = "scenarios/pay.corvinth";
  paid.Name = "payment <b>is</b> \"refused\" & logged";
  paid.Line = 10;
  paid.Duration = base::Duration(61250 * kMs);
  paid.Failures = {"line 14: expected 402 (got 500)", "line 15: no message on (payments)"};
  paid.Steps = {Step(11, "Given Mock [bank] [HTTP] POST /charge responds 500", "mock", true),
                Step(12, "When [HTTP] POST /pay inputs [payments]", "when", true, "answered 500"),
                Step(14, "Then [payments] [HTTP] responds 402", "then", false, "expected 402",
                     false, "{\"error\":\"<script>alert(1)</script>\"}"),
                Step(15, "Then [payments] [KAFKA_MESSAGE] outputs to (payments) with {}", "then",
                     false, "no message on (payments)"),
                Step(16, "Then [payments] [SQL] query \"SELECT 1\"", "then", false, "", true)};
  auto pay = Http("morlisk", "payments", "POST", "/pay?x=<1>", 500, "trigger");
  pay.Request = "{\"amount\": 12.50}";
  pay.Response = "  oops <html>  ";
  pay.Lines = {12, 14};
  auto charge = Http("payments", "bank", "POST", "/charge", 500, "verified");
  charge.Stubbed = true;
  // Sender and receiver are the same party, and status 0 goes with an error text in place of an
  // answer.
  auto self = Http("payments", "payments", "GET", "/internal/retry", 0, "unverified");
  self.Error = "connection reset by peer";
  auto record = Message("kafka", "payments", "payment-events", "forbidden");
  record.Partition = 2;
  record.Offset = 41;
  record.Key = std::string(90, 'k');
  record.Request = "base64:AAEC";
  auto object = Message("s3", "payments", "receipts", "unverified");
  // Message has already set To to "(receipts)", so clearing Topic leaves the receiver in place
  // while the event is described by its Path.
  object.Topic = "";
  object.Path = "2027/03/receipt-7.pdf";
  object.Request = "base64:" + std::string(600, 'A');
  paid.Events = {pay, charge, self, record, object};
  paid.Logs = {{"payments", "ERROR charge failed\n<stack>"}};

  // A copy, so Flow, File, Started and Notes stay those of the first case. Whatever should differ
  // must be replaced below, and a field later added to the first case turns up here too.
  runner::Case again = shown;
  again.Name = "an order is listed";
  again.Line = 20;
  again.Duration = base::Duration(250 * kMs);
  again.Events = {Message("rabbitmq", "orders", "orders/order.listed", "verified")};
  again.Events[0].Stubbed = true;
  again.Steps = {Step(21, "When [RABBITMQ] inputs to (orders/list) with {}", "when", true)};

  runner::Case broken;
  broken.Flow = "pay";
  broken.File = "scenarios/refund.corvinth";
  broken.Name = "refund";
  broken.Line = 2;
  // This case has failures but no steps or events, so code that reads the sample must not count on
  // a first step.
  broken.Failures = {"not run: it depends on 'payment is refused', which failed",
                     "second line\nof a long failure"};

  r.Cases = {shown, paid, again, broken};
  // Written by hand: the cases with an empty Failures list are the two of "shop", the others the
  // two of "pay".
  r.Passed = 2;
  r.Failed = 2;
  r.Versions["shop"]["orders"] = {"registry.local/orders:morlisk-dev",
                                  "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
                                  "services/orders"};
  r.Versions["shop"]["stock"] = {"example/stock:1.2", "", "git@example.com:stock.git"};
  r.Versions["pay"]["payments"] = {"example/payments:2.0", "abc", "services/payments"};
  return r;
}

}  // namespace morlisk::report::testing
