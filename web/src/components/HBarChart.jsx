import { Bar, BarChart, CartesianGrid, ResponsiveContainer, Tooltip, XAxis, YAxis } from 'recharts';

// A horizontal bar chart of {name, value} rows over [0, max].
export default function HBarChart({ rows, max, unit, color, digits = 1 }) {
  const height = Math.max(120, rows.length * 36 + 40);
  return (
    <ResponsiveContainer width="100%" height={height}>
      <BarChart data={rows} layout="vertical" margin={{ top: 4, right: 16, bottom: 4, left: 8 }}>
        <CartesianGrid stroke="#1e293b" horizontal={false} />
        <XAxis
          type="number"
          domain={[0, max]}
          allowDataOverflow
          stroke="#64748b"
          tickFormatter={(v) => `${Number(Number(v).toFixed(2))}${unit}`}
        />
        <YAxis type="category" dataKey="name" stroke="#94a3b8" width={130} />
        <Tooltip
          cursor={{ fill: '#1e293b' }}
          contentStyle={{ background: '#0f172a', border: '1px solid #334155' }}
          formatter={(v) => [`${Number(v).toFixed(digits)}${unit}`, '']}
        />
        <Bar dataKey="value" fill={color} isAnimationActive={false} radius={[0, 4, 4, 0]} />
      </BarChart>
    </ResponsiveContainer>
  );
}
