// Display names of the alert metrics; any other name is shown as it is.
export const METRIC_LABELS = {
  cpu: 'CPU',
  ram: 'Memory',
  disk: 'Disk',
  load: 'Load Average',
  disk_io: 'Disk I/O',
  network: 'Network',
};

export function metricLabel(metric) {
  return METRIC_LABELS[metric] ?? metric;
}
