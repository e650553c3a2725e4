# -*- coding: utf-8 -*-
# Whether the task runs in check mode, however that was asked for: the command
# line's --check, or a check_mode keyword on the play, a block, the role's
# include or the task. ansible_check_mode shows only the first, so the role
# asks this before it decides anything. Runs on the control machine only.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

from ansible.plugins.action import ActionBase


class ActionModule(ActionBase):
    _supports_check_mode = True
    _supports_async = False
    TRANSFERS_FILES = False

    def run(self, tmp=None, task_vars=None):
        result = super(ActionModule, self).run(tmp, task_vars)
        result.update(changed=False, check_mode=bool(self._task.check_mode))
        return result
