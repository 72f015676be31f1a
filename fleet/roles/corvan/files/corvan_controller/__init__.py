"""The controller's side of a corvan rollout, one module per concept:

    protocol      what the run scripts print and the limits they keep
    log_reader    what corvan's log says of a run
    report_reader what corvan's discovery report says of the adapters
    judgement     one outcome per server of a batch, and its reboots
    summaries     summary.csv and summary.md, under their lock
    preparation   the settings and package checked, the bundle packed
    results       the results folder's names and how files are written there
    steps         the one table the lookup plugin and the command line call

Only the standard library, and Ansible's own argument checks: the
controller's Python needs nothing installed.
"""
