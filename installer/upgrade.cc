/*
 * Replaces the running container of the statistics system by one of another version, goes back if
 * the new one is not healthy, and can check an upgrade beforehand. runUpgrade and runRollback read
 * docker's inventory, derive a SwitchPlan from it and hand that to switchVersions, which sets the
 * old container aside, starts the target and then either cleans up or calls goBack. An upgrade
 * also brings the database up to date and loads the image, both before any container is stopped.
 * runUpgradeCheck asks the same questions and uses the same upgrade planner, but gathers findings
 * and prints the plan instead of carrying it out.
 */
#include "upgrade.h"

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "check.h"
#include "console/console.h"
#include "console/run_log.h"
#include "console/spinner.h"
#include "container/docker.h"
#include "container/download.h"
#include "container/health.h"
#include "container/inventory.h"
#include "container/readiness.h"
#include "container/switch_plan.h"
#include "database/installation_lock.h"
#include "database/prepare.h"
#include "database/seed_rows.h"
#include "db/client.h"
#include "opening.h"
#include "prompts.h"
#include "result.h"
#include "statistics_system.h"
#include "vendor_api/vendor_api.h"

namespace {

using console::format;
using console::kYellow;
using container::SwitchPlan;
using database::Plan;
using database::PlannedStatement;

// Passes a found path on unchanged; a failed search becomes a step failure with the advice to
// install docker, which the callers' orFail turns into the run's ending.
Result<std::string> dockerClient() {
  Result<std::string> docker = container::findDocker();
  if (docker) return docker;
  return stepFailed(docker.error(),
                    " === Не найден docker! Установите docker и запустите инсталлятор снова === ",
                    std::string(kYellow));
}

// The product's containers and images, read before anything is asked.
Result<container::Inventory> readInstalled(const std::string& docker) {
  Result<container::Inventory> inventory = container::readInventory(docker);
  if (!inventory) return stepFailed(inventory.error());
  for (const container::ProductContainer& each : inventory->containers) {
    // One log line a container, for example "quorvel_local_2.1 running, restart always", so the
    // log keeps the state the plan was made from.
    console::run_log::write("installed", each.name + (each.running ? " running" : " stopped") +
                                             ", restart " + each.restartPolicy +
                                             (each.rollbackTarget ? ", a rollback's" : ""));
  }
  return inventory;
}

// An ending that changed nothing: blocked, with why and what to do.
int blocked(std::string_view code, const std::string& text, std::string_view advice) {
  // Returns the exit status instead of ending the process, so the caller has to return it at once.
  // Without the endStatus below, finish would write "failed" for status 1.
  console::writeLine(console::wrapColor(text + "\nЧто делать: " + std::string(advice), kYellow));
  result::finding(code, result::Level::stop, text, advice);
  result::endStatus("blocked");
  console::run_log::write("run", "blocked, exit status 1");
  return 1;
}

// The counterpart of blocked for exit status 0, which finish would report as "changed" if
// endStatus were not set here.
int nothingToDo(const std::string& text) {
  console::writeLine(text);
  result::finding("nothing_to_do", result::Level::ok, text);
  result::endStatus("nothing_to_do");
  console::run_log::write("run", "nothing to do, exit status 0");
  return 0;
}

// The web address, as the run shows it once its container runs.
std::string startedText(std::string_view version, std::string_view localIP) {
  return format(
      "Система статистики версии %s запущена!\nДля доступа в web-интерфейс скопируйте "
      "данный URL в адресную строку браузера:\n\nhttp://%s:%s\n\n",
      {version, localIP, statistics_system::kWebPort});
}

std::string unclearText(const SwitchPlan& plan) {
  return format("Контейнеры системы статистики %s: какой из них в работе, не понять",
                {plan.unclearWhy});
}
constexpr std::string_view kUnclearAdvice =
    "оставьте один работающий контейнер системы статистики (docker ps -a) и повторите";

// ----- the switch, one function a step -----

// The target's container as the run gives it, before anything is stopped.
Status prepareTarget(const SwitchPlan& plan, const container::Deployment& deployment,
                     bool rollback) {
  // A container created for a rollback carries kRollbackLabel, one created for an upgrade gets no
  // extra label. The deployment's settings are used in this branch alone; an existing container
  // keeps the ones it was created with.
  if (plan.createTarget) {
    return container::switchCommand(container::createArgs(
        deployment, rollback ? std::vector<std::string>{std::string(container::kRollbackLabel)}
                             : std::vector<std::string>{}));
  }
  // Left by a switch that stopped half-way: the run's restart policy again.
  return container::switchCommand(
      {"update", "--restart=always", statistics_system::imageName(plan.target)});
}

// Each container in service stopped, its restart policy first set to "no":
// a stopped container with the run's policy would start again with the engine
// and hold the port beside the new one.
Status setAside(const SwitchPlan& plan) {
  // The first failure is returned at once, so the names after it keep both their policy and their
  // running state. The order of the two commands matters: were the policy changed after the stop,
  // an interruption between them would leave a stopped container that still has the run's policy.
  for (const std::string& name : plan.setAside) {
    if (Status kept = container::switchCommand({"update", "--restart=no", name}); !kept)
      return kept;
    if (Status stopped = container::switchCommand({"stop", name}); !stopped) return stopped;
  }
  return {};
}

// Success means that docker carried out the start command, not that the web interface answers;
// checkHealth decides that.
Status startTarget(const SwitchPlan& plan) {
  return container::switchCommand({"start", statistics_system::imageName(plan.target)});
}

// Serves the new container, the one gone back to and one already in service. The version selects
// the container to watch, while the address shown is the same for all of them, since they share
// the host port. The wait ends at the latest with the timeout, and its Status is passed on for the
// caller to judge.
Status checkHealth(const std::string& docker, std::string_view version,
                   std::chrono::seconds timeout) {
  console::printInfo(format("Проверяю веб-интерфейс http://127.0.0.1:%s/ (до %s с)...\n",
                            {statistics_system::kWebPort, std::to_string(timeout.count())}));
  return console::spinningUntilFailure([&] {
    return container::waitUntilHealthy(docker, statistics_system::imageName(version), timeout);
  });
}

// The containers left behind removed, and the images no longer kept. A
// removal that fails leaves a leftover, not a fault of the switch: logged.
void finishSwitch(const SwitchPlan& plan) {
  // Containers go before images, because docker refuses to remove an image that a container still
  // uses, even a stopped one. The loops carry on after a failure, so one stubborn leftover does
  // not keep the others.
  for (const std::string& name : plan.removeAfter) {
    if (Status removed = container::switchCommand({"rm", "-f", name}); !removed) {
      console::run_log::write("cleanup", name + " not removed: " + removed.error().text);
    }
  }
  for (const std::string& version : plan.imagesAfter) {
    const std::string image = statistics_system::imageName(version);
    if (Status removed = container::switchCommand({"rmi", image}); !removed) {
      console::run_log::write("cleanup", image + " not removed: " + removed.error().text);
    }
  }
}

// healthy: the target is in service. wentBack: the target was removed and the previous container
// passed its check. broken: going back could not be completed, and why says at which point.
enum class Outcome { healthy, wentBack, broken };
struct Switched {
  Outcome outcome;
  std::string why;  // for wentBack and broken
};

// The target that is not healthy removed with its image, its last log lines
// in the log and the result; the container gone back to started with the
// run's policy again and checked the same way.
Switched goBack(const std::string& docker, const SwitchPlan& plan, const std::string& why,
                std::chrono::seconds timeout) {
  result::step("going_back");
  const std::string target = statistics_system::imageName(plan.target);
  // The log is read before the container is removed, because docker deletes it together with the
  // container. If it cannot be read, the reason takes the place of the lines and going back
  // continues.
  Result<std::string> tail = container::containerLogTail(target, 20);
  const std::string lines = tail ? *tail : "(no log: " + tail.error().text + ")";
  console::run_log::write("container", target + " wrote last:\n" + lines);
  result::finding("version_unhealthy", result::Level::stop,
                  format("Версия %s не прошла проверку: %s", {plan.target, why}));
  result::finding("version_unhealthy_log", result::Level::note, lines);
  console::writeLine(
      console::wrapColor(format("Версия %s не прошла проверку: %s", {plan.target, why}), kYellow));
  // The target must be gone before the old container starts, since both use the same host port. A
  // failure here therefore ends as broken without trying the old one, while an image that stays
  // behind is merely logged.
  if (Status removed = container::switchCommand({"rm", "-f", target}); !removed) {
    return {Outcome::broken, "the new container could not be removed: " + removed.error().text};
  }
  if (Status removed = container::switchCommand({"rmi", target}); !removed) {
    console::run_log::write("cleanup", target + " image not removed: " + removed.error().text);
  }
  // A plan may have no container to go back to. By now the target is removed, so no version is
  // left in service and the outcome is broken.
  if (!plan.back) return {Outcome::broken, why + "; there is no version to go back to"};
  const container::ProductContainer& back = *plan.back;
  console::printInfo(format("Возвращаю версию %s...\n", {back.version}));
  // setAside changed this policy to "no". Without restoring it, the container would run now but
  // not come back when the docker engine restarts.
  if (Status restored = container::switchCommand({"update", "--restart=always", back.name});
      !restored) {
    return {Outcome::broken, "restoring " + back.name + ": " + restored.error().text};
  }
  if (Status started = container::switchCommand({"start", back.name}); !started) {
    return {Outcome::broken, "starting " + back.name + ": " + started.error().text};
  }
  // The full timeout applies again, so a switch that goes back can wait twice as long as the
  // caller's value: with 60 seconds, up to 60 for the target and up to 60 for the old version.
  if (Status healthy = checkHealth(docker, back.version, timeout); !healthy) {
    return {Outcome::broken, back.name + " after going back: " + healthy.error().text};
  }
  // why is still the reason the target failed, not a fault of the version that now runs.
  return {Outcome::wentBack, why};
}

// The switch from what the plan found to its target: prepared, the old set
// aside, the target started and checked; healthy, what is left behind is
// removed; not, the switch goes back.
Switched switchVersions(const std::string& docker, const SwitchPlan& plan,
                        const container::Deployment& deployment, bool rollback,
                        std::chrono::seconds timeout) {
  result::step("switch");
  console::printInfo(
      plan.back ? format("Запускаю версию %s вместо %s...\n", {plan.target, plan.back->version})
                : format("Запускаю версию %s...\n", {plan.target}));
  // The target is prepared while the old container still runs, so a failure to create it ends the
  // run with the old version in service.
  console::orFail(prepareTarget(plan, deployment, rollback));
  console::orFail(setAside(plan));
  // The old container is stopped from here on, so a failure no longer ends the run through orFail:
  // goBack has to restore service first. The same holds for the health check below.
  if (Status started = startTarget(plan); !started) {
    return goBack(docker, plan, "не запустилась: " + started.error().text, timeout);
  }
  result::step("health_check");
  if (Status healthy = checkHealth(docker, plan.target, timeout); !healthy) {
    return goBack(docker, plan, healthy.error().text, timeout);
  }
  // Cleaning up waits for a passed health check, because until then goBack may still need what the
  // plan removes.
  result::step("cleanup");
  finishSwitch(plan);
  return {Outcome::healthy, ""};
}

// ----- the steps before the switch, as the run's -----



// The container in service belongs to this customer.
std::string otherCustomer(const SwitchPlan& plan, std::string_view fid) {
  // An empty text means no objection: there is no container to compare, its customer is not known,
  // or the two identifiers match. With "A1" in service and "B2" given, the text names the
  // container and both identifiers.
  if (!plan.back || plan.back->fid.empty() || plan.back->fid == fid) return {};
  return format("Контейнер %s работает для ZorvakID %s, а указан %s",
                {plan.back->name, plan.back->fid, fid});
}

// Turns the outcome into the exit status and the closing message. An upgrade that went back
// returns 1 with the result "rolled_back".
int switchedEnding(const Switched& switched, std::string_view version, std::string_view localIP,
                   bool rollback) {
  if (switched.outcome == Outcome::healthy) {
    console::printInfo(startedText(version, localIP));
    console::run_log::write("run", "complete, exit status 0");
    return 0;
  }
  if (switched.outcome == Outcome::wentBack && !rollback) {
    console::writeLine(console::wrapColor(
        "Обновление не удалось, прежняя версия снова работает. Журнал нового контейнера — в "
        "журнале установщика.",
        kYellow));
    result::endStatus("rolled_back");
    console::run_log::write("run", "rolled back, exit status 1");
    return 1;
  }
  // Reached by a broken switch and by a rollback whose target failed, even if the version before
  // it runs again. console::fail does not return, and as no endStatus was set, the result's status
  // is "failed".
  console::fail(stepFailed(Error{switched.why},
                           switched.outcome == Outcome::wentBack
                               ? "Прежняя версия не прошла проверку, работает та, что была."
                               : "Система статистики не отвечает: ни новая, ни прежняя версия "
                                 "не прошли проверку.",
                           std::string(console::kRed)));
}

}  // namespace

// Runs the whole upgrade and returns its exit status. Refusals return through blocked, while a
// failed step ends the run inside orFail. The questions and steps are ordered so that what can
// refuse the upgrade comes before the database is changed, and the database before the containers.
int runUpgrade(Mode mode, const Driven& driven, std::chrono::seconds healthTimeout) {
  console::spinner();
  holdWorkDirectory();
  startRunLog(driven);
  console::run_log::write("run", "upgrade");
  const AnswerSource& answers = driven.answers;
  greet(answers);

  // A step is named before its work starts. If orFail then ends the run, that name is the last one
  // in the result and is reported as failed.
  result::step("docker_found");
  const std::string docker = console::orFail(dockerClient());
  result::step("installed_version");
  const container::Inventory inventory = console::orFail(readInstalled(docker));
  // Decided before the questions about the customer and the database, which would be pointless
  // without an installation.
  if (inventory.containers.empty()) {
    return blocked("not_installed",
                   "Система статистики на этом компьютере не установлена: обновлять нечего.",
                   "установите её: zorvak-installer без --upgrade");
  }
  result::step("host_address");
  const std::string localIP = getOutboundIP(answers);
  const std::string fid = askZorvakID(answers);

  const auto [version, records] = askVendor(driven, fid);

  // The plan needs the vendor's version as its target, so it can be made only after askVendor. It
  // is computed from the inventory read above and is not refreshed later: the switch at the end
  // acts on that state.
  const SwitchPlan plan = container::planUpgrade(inventory, version);
  if (plan.back) {
    result::installedVersion(plan.back->version);
  } else if (plan.kind != SwitchPlan::Kind::unclear) {
    // Without a container to go back to, the version named by the vendor is recorded as the
    // installed one. An unclear plan records none, and the member is then left out of the result.
    result::installedVersion(version);
  }
  if (plan.kind == SwitchPlan::Kind::unclear) {
    return blocked("containers_unclear", unclearText(plan), kUnclearAdvice);
  }
  // Compared before the database questions, so a mistyped identifier cannot write one customer's
  // rows while another customer's container is in service.
  if (std::string other = otherCustomer(plan, fid); !other.empty()) {
    return blocked("other_customer", other, "укажите ZorvakID, для которого установлена система");
  }
  if (plan.kind == SwitchPlan::Kind::nothingToDo) {
    result::step("health_check");
    // An installed version counts as nothing to do only if its web interface answers; otherwise
    // orFail ends the run as a failure. The database is neither asked for nor touched on this
    // path.
    console::orFail(checkHealth(docker, version, healthTimeout));
    return nothingToDo(
        format("Система статистики версии %s уже установлена и работает: делать "
               "нечего.",
               {version}));
  }

  introduceDatabaseQuestions();
  db::ConnectParams config = initParams(localIP, answers);
  result::step("database_connection");
  db::Connection db = console::orFail(connectDatabase(config));
  // A lock that cannot be taken ends the run here, before the first change to the database.
  console::orFail(database::takeInstallationLock(db, config.dbname));
  result::step("database");
  // The containers are still as the inventory found them, so a failure in the database leaves the
  // version in service running.
  console::orFail(
      database::prepareDatabaseAgain(db, database::seedRows(records.company, records.administrator),
                                     config.dbname, fid, mode == Mode::online, onlineReport()));
  console::printInfo(
      format("\nРаботы с БД завершены.\nДалее версия %s системы статистики\n", {version}));

  // The image is loaded before anything is stopped; one that a switch stopped
  // half-way loaded already is not loaded again.
  const bool load = !inventory.hasImage(version);
  // Stays empty when the image is already there; loadImage below depends on the same flag and so
  // does not see an empty path. A given archive takes precedence over the download.
  std::string archive;
  if (load && driven.archive) {
    result::step("archive_given");
    console::writeLine("Архив docker-контейнера дан: " + driven.archive->path);
    archive = driven.archive->path;
  } else if (load) {
    result::step("archive_download");
    archive = console::orFail(container::downloadArchive(fid, version));
  }
  result::step("recordings_directory");
  // Asked before the image is loaded, so a relative path that cannot be resolved ends the run
  // before docker receives anything.
  const std::string path2records = console::orFail(askRecordingsPath(answers));
  console::writeLine("");
  if (load) {
    result::step("image_load");
    console::orFail(container::loadImage(archive));
  }
  const Switched switched = switchVersions(
      docker, plan,
      {.fid = fid, .localIP = localIP, .path2records = path2records, .version = version}, false,
      healthTimeout);
  return switchedEnding(switched, version, localIP, false);
}

// Returns to the version kept from before, using what docker's inventory holds: neither the vendor
// nor the database is contacted, and the customer and the recordings directory come from the
// container in service. The one possible question is the host's address, when there is no default
// route.
int runRollback(const Driven& driven, std::chrono::seconds healthTimeout) {
  console::spinner();
  holdWorkDirectory();
  startRunLog(driven);
  console::run_log::write("run", "rollback");
  console::writeLine("Возврат к прежней версии системы статистики Zorvak.");
  result::step("docker_found");
  const std::string docker = console::orFail(dockerClient());
  result::step("installed_version");
  const container::Inventory inventory = console::orFail(readInstalled(docker));
  const SwitchPlan plan = container::planRollback(inventory);
  // Every kind but go returns from inside the switch. The code after it dereferences plan.back
  // unchecked, so planRollback must supply a container to go back to whenever it answers go.
  switch (plan.kind) {
    case SwitchPlan::Kind::noInstallation:
      return blocked(
          "not_installed",
          "Система статистики на этом компьютере не установлена: возвращаться не к чему.",
          "установите её: zorvak-installer без аргументов");
    case SwitchPlan::Kind::unclear:
      return blocked("containers_unclear", unclearText(plan), kUnclearAdvice);
    case SwitchPlan::Kind::nothingToDo:
      // Here the plan's target is the version already running, so both members get the same value.
      result::productVersion(plan.target);
      result::installedVersion(plan.target);
      return nothingToDo(
          format("Прежней версии нет: работает версия %s, возвращаться не к чему.", {plan.target}));
    case SwitchPlan::Kind::go:
      break;
  }
  result::productVersion(plan.target);
  result::installedVersion(plan.back->version);
  result::step("host_address");
  const std::string localIP = getOutboundIP(driven.answers);
  // The container created for the version kept has the settings of the one it replaces.
  const container::ProductContainer& left = *plan.back;
  // The settings are needed only to create a container. If the kept one still exists,
  // prepareTarget just updates it, and an empty identifier does no harm.
  if (plan.createTarget && left.fid.empty()) {
    console::fail(stepFailed(Error{left.name + " mounts no recordings directory"}));
  }
  const Switched switched = switchVersions(docker, plan,
                                           {.fid = left.fid,
                                            .localIP = localIP,
                                            .path2records = left.recordings,
                                            .version = plan.target},
                                           true, healthTimeout);
  return switchedEnding(switched, plan.target, localIP, true);
}

// Goes through the upgrade's questions first and its obstacles afterwards. From the vendor's calls
// on, results are kept instead of being passed to orFail, so one obstacle does not hide the
// others. Returns 1 if at least one stop was found, otherwise 0.
int runUpgradeCheck(Mode mode, const Driven& driven) {
  console::spinner();
  startRunLog(driven);
  result::checks("upgrade");
  console::run_log::write("run", mode == Mode::online
                                     ? "upgrade check (--online): nothing is changed"
                                     : "upgrade check: nothing is changed");
  const AnswerSource& answers = driven.answers;
  greet(answers);
  console::writeLine(
      "Проверка перед обновлением: установщик задаст те же вопросы, но ничего не изменит ни в БД, "
      "ни в docker, ни в этом каталоге.");
  const std::string localIP = getOutboundIP(answers);
  const std::string fid = askZorvakID(answers);
  // Both replies are kept unexamined until the questions are over; a failure shows up later as a
  // finding of its own.
  const Result<std::string> version = vendor::getStatVersion(fid);
  const Result<vendor::InfoFromAPI> info = vendor::getInfoFromAPI(fid);
  introduceDatabaseQuestions();
  const db::ConnectParams config = initParams(localIP, answers);
  const Result<std::string> recordings = askRecordingsPath(answers);
  console::writeLine("\nРезультаты проверки:\n");

  int stops = 0;
  // Sends one finding to the console and to the result, and counts the stops that decide the
  // verdict. The labels are nine characters wide, such as "[ок]" with five spaces, so the texts
  // line up with the advice, which is indented by nine.
  auto found = [&](result::Level level, std::string_view code, const std::string& text,
                   std::string_view advice = {}) {
    std::string label = "[ок]     ";
    if (level == result::Level::stop) {
      label = console::wrapColor("[стоп]   ", console::kRed);
      ++stops;
    } else if (level == result::Level::note) {
      label = console::wrapColor("[учесть] ", kYellow);
    }
    result::finding(code, level, text, advice);
    std::string line = label + text;
    if (!advice.empty()) line.append("\n         Что сделать: ").append(advice);
    console::writeLine(line);
  };

  // Docker and what it holds of the product.
  std::optional<container::Inventory> inventory;
  Result<std::string> docker = container::findDocker();
  if (!docker) {
    found(result::Level::stop, "docker_missing", "Docker: docker не найден в PATH",
          "установите docker и повторите проверку");
  } else if (Result<container::Inventory> read = container::readInventory(*docker); !read) {
    found(result::Level::stop, "docker_inventory_failed",
          format("Docker: контейнеры и образы прочитать не удалось: %s", {read.error().text}),
          "проверьте работу docker");
  } else {
    // The inventory has a value only if docker was found and could be read; the planning below
    // tests for that.
    inventory = std::move(read).value();
    for (const container::ProductContainer& each : inventory->containers) {
      found(result::Level::ok, "installed_container",
            format("Docker: контейнер %s (версия %s) %s, записи разговоров из %s",
                   {each.name, each.version, each.running ? "работает" : "остановлен",
                    each.recordings.empty() ? "?" : each.recordings}));
    }
    if (inventory->containers.empty()) {
      found(result::Level::stop, "not_installed",
            "Docker: система статистики не установлена, обновлять нечего",
            "установите её: zorvak-installer без --upgrade");
    }
  }
  std::optional<SwitchPlan> plan;
  // An empty version is treated like a failed request, but has no error whose text could be
  // appended.
  if (!version || version->empty()) {
    found(result::Level::stop, "vendor_version_failed",
          "Сервисы Zorvak: версию получить не удалось" +
              (version ? std::string() : ": " + version.error().text),
          "проверьте ZorvakID и доступ к сервисам по HTTPS");
  } else {
    result::productVersion(*version);
    found(result::Level::ok, "vendor_version",
          format("Сервисы Zorvak: версия системы статистики %s", {*version}));
    if (std::string pinned = pinnedOtherVersion(driven, *version); !pinned.empty()) {
      found(result::Level::stop, "pinned_other_version", pinned,
            "уберите product_version из ответов или закрепите названную версию");
    }
    if (driven.archive) {
      if (Status of = container::archiveOfVersion(*driven.archive, *version); !of) {
        found(result::Level::stop, "archive_other_version", of.error().text,
              "дайте архив названной версии");
      }
    }
    if (inventory && !inventory->containers.empty()) {
      // Planned only with at least one container and a version named. Otherwise plan stays empty,
      // and the space check and the docker commands below are skipped.
      plan = container::planUpgrade(*inventory, *version);
      if (plan->back) {
        result::installedVersion(plan->back->version);
      } else if (plan->kind == SwitchPlan::Kind::nothingToDo) {
        result::installedVersion(*version);
      }
      if (plan->kind == SwitchPlan::Kind::unclear) {
        found(result::Level::stop, "containers_unclear", unclearText(*plan), kUnclearAdvice);
      } else if (std::string other = otherCustomer(*plan, fid); !other.empty()) {
        found(result::Level::stop, "other_customer", other,
              "укажите ZorvakID, для которого установлена система");
      }
    }
  }
  // Room for the new image where the engine keeps its images.
  if (docker && plan && plan->kind == SwitchPlan::Kind::go && !inventory->hasImage(*version)) {
    // Stays empty when the archive's size cannot be learned. The condition above may use the
    // inventory and the version directly, because a plan exists only if both were obtained.
    std::optional<std::uint64_t> size;
    if (driven.archive) {
      std::error_code error;
      const std::uintmax_t bytes = std::filesystem::file_size(driven.archive->path, error);
      if (!error) size = bytes;
    } else if (Result<https::ReplyHead> head = container::archiveHead(fid, *version);
               head && head->status == 200) {
      size = head->contentLength;
    } else {
      // A reply with another status than 200 is reported by its status line, a request without a
      // reply by its error.
      found(result::Level::stop, "archive_unreachable",
            "Сайт загрузки: архив новой версии недоступен" +
                (head ? ": " + head->statusLine : ": " + head.error().text),
            "проверьте доступ к сайту загрузки по HTTPS");
    }
    Result<std::string> root = container::dockerRootDirectory(*docker);
    // A failure to find the root directory is carried on as the error of free, so the comparisons
    // below need to test just the two figures.
    Result<std::uint64_t> free =
        root ? container::freeSpace(*root) : Result<std::uint64_t>(root.error());
    // Exactly as much space as the archive's size passes: 900 bytes free for 900 bytes is no stop,
    // 899 is. If either figure is unknown, neither finding is made.
    if (size && free && *free < *size) {
      found(result::Level::stop, "docker_space_short",
            format("Docker: в %s свободно %s, меньше архива образа (%s)",
                   {*root, container::byteSizeText(*free), container::byteSizeText(*size)}),
            format("освободите место в %s", {*root}));
    } else if (size && free) {
      found(result::Level::ok, "docker_space",
            format("Docker: в %s свободно %s, архиву образа нужно %s",
                   {*root, container::byteSizeText(*free), container::byteSizeText(*size)}));
    }
  }
  // The database: what the upgrade would send to bring it to what the run leaves.
  std::optional<Plan> statements;
  Result<db::Connection> db = db::Connection::open(config);
  // Opening and pinging are folded into one Status, so either failure gives the same finding with
  // its own error text.
  Status connected = db ? db->ping() : Status(db.error());
  if (!connected) {
    found(result::Level::stop, "db_connect_failed",
          format("БД: подключиться не удалось: %s", {connected.error().text}),
          "проверьте адрес, порт, имя БД, пользователя и пароль");
  } else if (info && std::holds_alternative<vendor::CustomerRecords>(*info)) {
    const vendor::CustomerRecords& records = std::get<vendor::CustomerRecords>(*info);
    const database::StatementBatch seeds =
        database::seedRows(records.company, records.administrator);
    // Uses the same seed rows, database name and identifier as the upgrade, but yields statements
    // to show where prepareDatabaseAgain carries them out.
    Result<Plan> planned = database::planDatabaseAgain(*db, seeds, config.dbname, fid);
    if (!planned) {
      found(result::Level::stop, "db_plan_failed",
            format("БД: план запросов составить не удалось: %s", {planned.error().text}),
            "проверьте, что пользователь может читать таблицы базы (SHOW GRANTS)");
    } else {
      found(result::Level::ok, "db_connected",
            format("БД: подключение к %s:%s, база %s", {config.host, config.port, config.dbname}));
      statements = std::move(planned).value();
    }
  } else {
    // Reached when the database answers but the vendor gave no records. If the connection fails as
    // well, that is the one finding reported, since the branches exclude each other.
    found(result::Level::stop, "vendor_records_failed",
          "Сервисы Zorvak: данные компании получить не удалось", "проверьте ZorvakID");
  }
  if (!recordings) {
    found(result::Level::stop, "recordings_unresolved",
          format("Записи разговоров: каталог не найти: %s", {recordings.error().text}),
          "запустите установщик из существующего каталога или укажите полный путь");
  }

  const bool nothing = plan && plan->kind == SwitchPlan::Kind::nothingToDo;
  // With the version already installed, runUpgrade returns before it reaches the database, so no
  // statements are shown as planned. Other stops do not suppress the plan.
  if (statements && !nothing) {
    console::writeLine(
        format("\nПлан: запросы к БД %s (кроме преобразований кодировки, уже "
               "сделанных)\n",
               {config.dbname}));
    for (const PlannedStatement& each : statements->statements) {
      const std::string statement = database::statementText(each.statement);
      console::writePlain(statement + "\n");
      result::planStatement(statement);
    }
  }
  if (plan && plan->kind == SwitchPlan::Kind::go && docker && recordings) {
    console::writeLine("\nПлан: команды docker\n");
    std::vector<std::vector<std::string>> commands;
    // The same condition as the upgrade's load: the load command comes first in the plan and is
    // left out if docker already has the image.
    if (!inventory->hasImage(*version)) {
      Result<std::string> path = driven.archive ? Result<std::string>(driven.archive->path)
                                                : container::archivePath(*version);
      // If the archive's full path cannot be determined, the name from fileBasePath stands in, so
      // the plan still shows the load command.
      commands.push_back(container::loadArgs(path ? *path : container::fileBasePath(*version)));
    }
    for (auto& each : container::switchCommands(
             *plan,
             {.fid = fid, .localIP = localIP, .path2records = *recordings, .version = *version},
             false)) {
      commands.push_back(std::move(each));
    }
    for (const std::vector<std::string>& args : commands) {
      console::writeLine(commandLine(*docker, args));
      // The console line shows the path at which docker was found; the result gets the plain word
      // "docker" followed by the same arguments, which does not depend on where this host keeps
      // the program.
      std::vector<std::string> command{"docker"};
      command.insert(command.end(), args.begin(), args.end());
      result::planDocker(std::move(command));
    }
  }
  console::writeLine("");
  // A single stop is enough to block. Findings of the levels note and ok leave the count at 0.
  if (stops > 0) {
    result::checkStatus("blocked");
    console::writeLine(console::wrapColor(
        format("Итог: обновление сейчас не пройдёт, препятствий: %s.", {std::to_string(stops)}),
        console::kRed));
    console::run_log::write("run", "upgrade check complete, exit status 1");
    return 1;
  }
  // Both verdicts return 0, so a calling program has to read the result's status to tell an
  // upgrade that would change something from one with nothing to do.
  result::checkStatus(nothing ? "nothing_to_do" : "would_change");
  console::writeLine(nothing
                         ? "Итог: эта версия уже установлена, обновлять нечего."
                         : "Итог: препятствий для обновления нет. Обновление выполнит план выше.");
  console::run_log::write("run", "upgrade check complete, exit status 0");
  return 0;
}
