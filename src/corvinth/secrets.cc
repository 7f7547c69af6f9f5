/*
 * Makes a copy of a flow in which secret references give way to their values, each escaped for the
 * text it lands in. WithSecrets asks Flow::Secrets whether there is anything to fill, builds the
 * escaped tables once as Forms, and runs fill over the steps of the copied files. Files, scenarios
 * and replies are cloned before they are written to, so the source flow stays as it was. The first
 * error ends the work and drops the unfinished copy.
 */
#include "corvinth/secrets.h"

#include <map>
#include <optional>

#include "base/format.h"
#include "base/text.h"
#include "corvinth/vars.h"

namespace morlisk::corvinth {
namespace {

secret::Values Transformed(const secret::Values& values,
                           const std::function<std::string(std::string_view)>& form) {
  std::map<std::string, std::string> out;
  for (const std::string& name : values.Names()) out[name] = form(*values.Get(name));
  return secret::Values(std::move(out));
}

// The values in each form that fill writes, made once per flow.
struct Forms {
  // A reference, not a copy: the values must outlive this struct, as they do inside WithSecrets.
  const secret::Values& plain;
  secret::Values path, sql, sql_backslash, document;

  explicit Forms(const secret::Values& v)
      : plain(v),
        path(Transformed(v, inPath)),
        sql(Transformed(v, [](std::string_view s) { return inSQL(s, SqlQuoting::kStandard); })),
        sql_backslash(
            Transformed(v, [](std::string_view s) { return inSQL(s, SqlQuoting::kBackslash); })),
        document(Transformed(v, inJSON)) {}
};

base::Result<HeaderMap> FillHeaders(const HeaderMap& headers, const secret::Values& values,
                                    const File& file, int line) {
  HeaderMap out;
  for (const auto& [name, value] : headers) {
    std::string filled = values.Fill(value);
    // Refuses just the breaks that filling brought in; the message names the secrets, not their
    // values.
    if (breaksHeader(filled) && !breaksHeader(value)) {
      return base::Errorf(
          "%s:%d: header '%s' cannot take the secret %s: its value holds a line break", file.Path,
          line, name, base::Join(secret::Names({value}), ", "));
    }
    out.emplace(name, std::move(filled));
  }
  return out;
}

base::Result<void> fill(Step& s, const Forms& forms, SqlQuoting quoting, const File& file) {
  if (!s.Headers.empty()) {
    ASSIGN_OR_RETURN(s.Headers, FillHeaders(s.Headers, forms.plain, file, s.Line));
  }
  // The body is a parsed value and takes the plain text, while Document is still JSON text and
  // needs the escaped form.
  if (s.Body) s.Body = forms.plain.FillJSON(*s.Body);
  s.Path = forms.path.Fill(s.Path);
  s.SQL = (quoting == SqlQuoting::kBackslash ? forms.sql_backslash : forms.sql).Fill(s.SQL);
  s.Document = forms.document.Fill(s.Document);
  s.RedisKey = forms.plain.Fill(s.RedisKey);
  // The words are already split, so a value with a space, such as "a b/c", stays one argument.
  if (!s.Args.empty()) {
    std::vector<std::string> args;
    for (const std::string& w : s.Args) args.push_back(forms.plain.Fill(w));
    s.Args = std::move(args);
  }
  // The copied step still shares its reply with the source flow, so the reply is cloned before the
  // change.
  if (s.Reply) {
    auto reply = std::make_shared<Reply>(*s.Reply);
    ASSIGN_OR_RETURN(reply->Headers, FillHeaders(s.Reply->Headers, forms.plain, file, s.Line));
    if (reply->Body) reply->Body = forms.plain.FillJSON(*reply->Body);
    s.Reply = std::move(reply);
  }
  return base::Ok();
}

}  // namespace

std::vector<std::string> Flow::Secrets() const {
  std::vector<std::string> texts;
  for (const FilePtr& f : Files) {
    for (const Step* s : f->steps()) {
      texts.push_back(s->Text);
      // SQL or a body loaded from a file is not part of the step's text, so its references are
      // looked up separately.
      if (!s->File.empty()) {
        texts.push_back(s->SQL);
        if (s->Body) texts.push_back(json::Write(*s->Body));
      }
    }
  }
  return secret::Names(texts);
}

base::Result<FlowPtr> WithSecrets(const FlowPtr& flow, const secret::Values& values,
                                  const QuotingFn& quoting) {
  if (flow->Secrets().empty()) return flow;
  Forms forms(values);
  auto out = std::make_shared<Flow>();
  out->Name = flow->Name;
  for (const FilePtr& f : flow->Files) {
    auto copy = std::make_shared<File>(*f);
    auto each = [&](Step& s) {
      return fill(s, forms, quoting ? quoting(s) : SqlQuoting::kStandard, *f);
    };
    for (Step& s : copy->BeforeFlow) TRY(each(s));
    for (Step& s : copy->BeforeScenario) TRY(each(s));
    for (ScenarioPtr& sp : copy->Scenarios) {
      // Copying the file copied only pointers to its scenarios; each one is cloned here, and the
      // copied list then points to the clone.
      auto sc = std::make_shared<Scenario>(*sp);
      for (Stage& st : sc->Stages) {
        for (Step& s : st.Setup) TRY(each(s));
        if (st.When) TRY(each(*st.When));
        for (Step& s : st.Thens) TRY(each(s));
      }
      sp = std::move(sc);
    }
    out->Files.push_back(std::move(copy));
  }
  return FlowPtr(std::move(out));
}

}  // namespace morlisk::corvinth
