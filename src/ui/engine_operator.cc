/*
 * Carries out the web interface's operations on the real environment engine. Down, Up and Test
 * each make a fresh Engine, let wire() fill in the settings of the run and then make one engine
 * call, so no engine object passes from one run to the next. The agent program is the one thing
 * the operator itself keeps.
 */
#include "ui/engine_operator.h"

#include "engine/engine.h"

namespace morlisk::ui {
namespace {

class engineOperator : public Operator {
 public:
  explicit engineOperator(execx::AgentProgram agent) : agent_(std::move(agent)) {}

  std::vector<std::string> CheckTools(const base::Context& ctx) override {
    return engine::CheckTools(ctx);
  }

  base::Result<bool> Down(const base::Context& ctx, const EngineSetup& setup,
                          const model::LoadedWorkspace& ws) override {
    engine::Engine e;
    wire(e, setup);
    return e.Down(ctx, ws);
  }

  base::Result<void> Up(const base::Context& ctx, const EngineSetup& setup,
                        const model::LoadedWorkspace& ws, const plan::Plan& plan,
                        const DeployOptions& deploy) override {
    engine::Engine e;
    wire(e, setup);
    TRY(e.Up(ctx, ws, plan, deploy));
    return base::Ok();
  }

  TestOutcome Test(const base::Context& ctx, const EngineSetup& setup,
                   const model::LoadedWorkspace& ws, const corvinth::Catalog& catalog,
                   const std::vector<std::string>& flows, const TestOptions& options) override {
    engine::Engine e;
    wire(e, setup);
    return e.Test(ctx, ws, catalog, flows, options);
  }

 private:
  void wire(engine::Engine& e, const EngineSetup& setup) const {
    e.Version = setup.Version;
    e.What = setup.What;
    e.Out = setup.Out;
    if (setup.OnEvent) {
      // The lambda holds its own copy of the callback and passes each event on as JSON.
      e.OnEvent = [on = setup.OnEvent](const engine::Event& ev) { on(engine::ToJSON(ev)); };
    }
    // The engine gets a plain pointer, so setup must outlive it, as it does in the three calls
    // above.
    e.Shared = setup.Shared.get();
    e.Secrets = setup.Secrets;
    e.agentProgram = agent_;
  }

  execx::AgentProgram agent_;
};

}  // namespace

std::shared_ptr<Operator> NewEngineOperator(execx::AgentProgram agent) {
  return std::make_shared<engineOperator>(std::move(agent));
}

}  // namespace morlisk::ui
