#!/usr/bin/python
# -*- coding: utf-8 -*-
# The documentation of the run_mode action (plugins/action/run_mode.py), which
# runs on the control machine; nothing of it runs on the host.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: run_mode
short_description: Tells whether the task runs in check mode
description:
  - Returns RV(check_mode), true when the task runs in check mode however that was
    asked for (C(ansible-playbook --check), or C(check_mode) on the play, a block,
    a role's include or the task itself). The magic variable C(ansible_check_mode)
    shows only C(--check).
  - Runs on the control machine; nothing is sent to the host.
version_added: "1.1.0"
options: {}
attributes:
  check_mode:
    support: full
  diff_mode:
    support: none
  action:
    support: full
author:
  - Zorvak
"""

EXAMPLES = r"""
- name: Find out whether this is a check
  zorvak.installer.run_mode:
  register: zorvak_mode
"""

RETURN = r"""
check_mode:
  description: Whether the task runs in check mode.
  returned: always
  type: bool
  sample: true
"""
