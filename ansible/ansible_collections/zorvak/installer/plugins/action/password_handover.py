# -*- coding: utf-8 -*-
# Hands the database password to an installer_run task that waits for it at a
# named pipe (its password_fifo): one command on the host, the password on that
# command's standard input. The password is in no module's arguments, so in no
# AnsiballZ or async file, and never in a file, on the host or here.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

import shlex

from ansible.errors import AnsibleActionFail
from ansible.module_utils.common.text.converters import to_bytes
from ansible.plugins.action import ActionBase

# Waits for the pipe to appear (the module makes it as it starts), then writes
# standard input into it, within the given seconds each.
SCRIPT = ('i=0; while [ ! -p "$1" ]; do i=$((i + 1)); [ "$i" -gt $(($2 * 10)) ] && exit 3; sleep 0.1; done; '
          'exec timeout "$2" sh -c \'exec cat >"$1"\' sh "$1"')


class ActionModule(ActionBase):
    _supports_check_mode = True
    _supports_async = False
    TRANSFERS_FILES = False
    _requires_connection = True

    def run(self, tmp=None, task_vars=None):
        result = super(ActionModule, self).run(tmp, task_vars)
        args = self._task.args
        path, password = args.get("path"), args.get("password")
        wait = int(args.get("wait", 60))
        if not path or password is None:
            raise AnsibleActionFail("password_handover needs path and password")
        password = str(password)
        if "\n" in password or "\r" in password:
            raise AnsibleActionFail("the database password holds a line break")
        command = "sh -c %s sh %s %d" % (shlex.quote(SCRIPT), shlex.quote(path), wait)
        done = self._low_level_execute_command(command, in_data=to_bytes(password + "\n"), sudoable=True)
        result["changed"] = False
        if done.get("rc") == 0:
            result["msg"] = "the password went to %s" % path
            return result
        result["failed"] = True
        result["rc"] = done.get("rc")
        if done.get("rc") == 3:
            result["msg"] = "no installer_run task waited at %s within %d s" % (path, wait)
        elif done.get("rc") == 124:
            result["msg"] = "nothing read the password at %s within %d s" % (path, wait)
        else:
            result["msg"] = "the password could not be handed to %s: %s" % (
                path, (done.get("stderr") or done.get("stdout") or "").strip()[-500:])
        return result
