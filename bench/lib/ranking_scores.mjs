// Scoring a ranking of evidence against a question set: the rank of the
// answering document among the distinct titles of the first 20 matches (0
// when none of them comes from it), and P@1, MRR and hit@5 over a set of
// questions, overall and per question type, as markdown table rows.

export const LIMIT = 20;

export function titleRank(titles, source) {
  const distinct = [...new Set(titles.slice(0, LIMIT))];
  return distinct.indexOf(source) + 1;
}

export function scores(ranks) {
  const n = ranks.length || 1;
  return {
    p1: ranks.filter((r) => r === 1).length / n,
    mrr: ranks.reduce((sum, r) => sum + (r ? 1 / r : 0), 0) / n,
    hit5: ranks.filter((r) => r > 0 && r <= 5).length / n,
  };
}

const cell = ({ p1, mrr, hit5 }) => `${p1.toFixed(3)} / ${mrr.toFixed(3)} / ${hit5.toFixed(3)}`;

export const typeOf = (question) => question.type ?? 'untyped';

// rows: [{ name, ranks }] with ranks in the order of `questions`.
export function table(questions, rows) {
  const types = [...new Set(questions.map(typeOf))].sort();
  const counts = types.map((t) => `${t} (${questions.filter((q) => typeOf(q) === t).length})`);
  const perType = types.length > 1 ? counts : [];
  const header = ['ranking', `all (${questions.length})`, ...perType];
  const lines = [`| ${header.join(' | ')} |`, `|${header.map(() => '---|').join('')}`];
  for (const { name, ranks } of rows) {
    const byType = perType.length
      ? types.map((t) => cell(scores(ranks.filter((_, i) => typeOf(questions[i]) === t))))
      : [];
    lines.push(`| ${name} | ${[cell(scores(ranks)), ...byType].join(' | ')} |`);
  }
  return lines.join('\n');
}
